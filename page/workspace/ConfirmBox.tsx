// The page's own yes/no box, used when the native message box cannot be
// shown. One question at a time; a second question answers the first "no".
import { useCallback, useEffect, useRef, useState } from "react";

interface Question {
  title: string;
  message: string;
  yes: string;
  no: string;
  resolve: (yes: boolean) => void;
}

export function useConfirmBox() {
  const [question, setQuestion] = useState<Question | null>(null);
  const current = useRef<Question | null>(null);

  const ask = useCallback(
    (title: string, message: string, yes: string, no: string) =>
      new Promise<boolean>((resolve) => {
        current.current?.resolve(false);
        const q = { title, message, yes, no, resolve };
        current.current = q;
        setQuestion(q);
      }),
    [],
  );

  const answer = useCallback((yes: boolean) => {
    const q = current.current;
    current.current = null;
    setQuestion(null);
    q?.resolve(yes);
  }, []);

  const box = question ? <ConfirmBox question={question} onAnswer={answer} /> : null;
  return { ask, box };
}

function ConfirmBox({ question, onAnswer }: { question: Question; onAnswer: (yes: boolean) => void }) {
  const noRef = useRef<HTMLButtonElement>(null);
  // The safe answer has the focus, so Enter never destroys by accident.
  useEffect(() => noRef.current?.focus(), []);
  return (
    <div className="confirm-box__backdrop">
      <div
        className="confirm-box"
        role="alertdialog"
        aria-modal="true"
        aria-label={question.title}
        onKeyDown={(e) => {
          if (e.key === "Escape") onAnswer(false);
        }}
      >
        <div className="confirm-box__title">{question.title}</div>
        <div className="confirm-box__message">{question.message}</div>
        <div className="confirm-box__buttons">
          <button type="button" className="confirm-box__yes" onClick={() => onAnswer(true)}>
            {question.yes}
          </button>
          <button type="button" ref={noRef} className="confirm-box__no" onClick={() => onAnswer(false)}>
            {question.no}
          </button>
        </div>
      </div>
    </div>
  );
}

// A render error anywhere below would otherwise take the whole page with it
// and leave a blank window. The notice takes the views' place; reloading
// brings back the tables from local storage, and the unsaved state and path
// from the back end, as after a crashed web process.
import { Component, type ReactNode } from "react";
import { invoke, markViewsStopped } from "../bridge";

export interface PageBoundaryProps {
  children: ReactNode;
  // jsdom cannot navigate: tests give their own.
  reload?: () => void;
}

interface State {
  stopped: boolean;
  message: string;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const reloadPage = () => window.location.reload();

export class PageBoundary extends Component<PageBoundaryProps, State> {
  state: State = { stopped: false, message: "" };

  static getDerivedStateFromError(error: unknown): State {
    return { stopped: true, message: messageOf(error) };
  }

  componentDidCatch(): void {
    // The close question was the views' to ask: the program asks instead.
    markViewsStopped();
    // The page that Reload brings starts again after a stop, as after a crash.
    invoke("page_stopped").catch(() => {});
  }

  render() {
    if (!this.state.stopped) return this.props.children;
    const reload = this.props.reload ?? reloadPage;
    return (
      <div className="page-stopped" role="alert">
        <p className="page-stopped__text">The page stopped: {this.state.message}</p>
        <button type="button" className="page-stopped__reload" onClick={() => reload()}>
          Reload
        </button>
      </div>
    );
  }
}

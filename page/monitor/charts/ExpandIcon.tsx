const collapsedPaths = ["M4 9 L4 4 L9 4", "M20 9 L20 4 L15 4", "M20 15 L20 20 L15 20", "M4 15 L4 20 L9 20"];
const expandedPaths = ["M9 4 L9 9 L4 9", "M15 4 L15 9 L20 9", "M20 15 L15 15 L15 20", "M4 15 L9 15 L9 20"];

export function ExpandIcon({ expanded }: { expanded: boolean }) {
  return (
    <svg
      width={12}
      height={12}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {(expanded ? expandedPaths : collapsedPaths).map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

// Time of day of a millisecond timestamp in the web view's default locale
// format (hours, minutes and seconds) and the user's time zone.
export function localTimeText(ms: number): string {
  return new Date(ms).toLocaleTimeString();
}

// The front end's rule for failure texts: a native text (a string) exactly as it arrived, a
// failure raised in the page as "Error: " and its message.
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return `Error: ${failure.message}`;
  return `Error: ${String(failure)}`;
}

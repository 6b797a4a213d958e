// How a failure reads on the page: native texts (plain strings) exactly as they arrived, the
// page's own errors and the platform's (audio decoding, Base64, audio output) as "name: message".
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    const { name, message } = failure as { name?: unknown; message?: unknown };
    return `${typeof name === "string" && name ? name : "Error"}: ${String(message)}`;
  }
  return String(failure);
}

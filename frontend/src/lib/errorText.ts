// A failed command's reason as text: the bridge rejects with the back end's error text.
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

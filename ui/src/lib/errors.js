// The page's one error funnel: whatever a failed call rejects with becomes the text the user
// sees, and a message from the core is shown exactly as the core wrote it.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/** How long a prompt that has just appeared ignores clicks on its buttons, in milliseconds. */
export const PROMPT_CLICK_GUARD_MS = 300;

// The colours that tell a state, each a class list with its dark variant. Every text colour here
// reaches a contrast of 4.5:1 on the ground it is drawn on, in both themes (tones.test.ts works it
// out from the theme's colours).

/** State texts on a card, dialog or page ground. */
export const TONE_TEXT = {
  danger: 'text-red-600 dark:text-red-400',
  warning: 'text-amber-700 dark:text-amber-400',
  success: 'text-green-700 dark:text-green-400',
} as const;

/** Small labels on a ground of their own. */
export const BADGE = {
  /** A task's kind. */
  neutral: 'bg-gray-100 text-gray-600 dark:bg-gray-700 dark:text-gray-300',
  /** Marks inside a list row ("Built-in player", "auto"). */
  mark: 'bg-gray-200 text-gray-700 dark:bg-gray-600 dark:text-gray-100',
  /** The downloader that handles a request, a rule's kind. */
  brand: 'bg-mivo-100 text-mivo-700 dark:bg-mivo-500/20 dark:text-mivo-300',
  /** The advertisement marker. */
  warning: 'bg-amber-100 text-amber-800 dark:bg-amber-500/20 dark:text-amber-300',
  /** A feature still being tried out. */
  beta: 'bg-orange-100 text-orange-800 dark:bg-orange-500/20 dark:text-orange-300',
  /** A finished download. */
  success: 'bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-400',
  /** A number of chosen items. */
  count: 'bg-mivo-600 text-white',
  /** The button that opens a failure's details. */
  alert: 'bg-red-600 text-white',
} as const;

/** A failure told in a box of its own. */
export const ERROR_BOX =
  'border-red-200 bg-red-50 text-red-700 dark:border-red-800 dark:bg-red-900/30 dark:text-red-300';

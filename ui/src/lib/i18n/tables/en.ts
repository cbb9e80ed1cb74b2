// English texts: every key has one, and other locales fall back to them.
export const en: Record<string, string> = {
  'nav.downloads': 'Downloads',
  'nav.history': 'History',
  'nav.settings': 'Settings',
  'nav.feedback': 'Feedback',

  'sidebar.collapse': 'Collapse',
  'sidebar.expand': 'Expand'
};

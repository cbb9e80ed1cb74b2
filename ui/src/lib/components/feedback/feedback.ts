// What the Feedback screen derives from its form and from a diagnostic pack.
import { dateTimeText } from '$lib/format/dates';
import type { DiagnosticPack } from '$lib/ipc/types';

export type FeedbackCategory = 'bug' | 'suggestion' | 'other';

export const CATEGORIES: { value: FeedbackCategory; key: string }[] = [
  { value: 'bug', key: 'feedback.categoryBug' },
  { value: 'suggestion', key: 'feedback.categorySuggestion' },
  { value: 'other', key: 'feedback.categoryOther' },
];

/** How long the "sent" notices stay. */
export const NOTICE_MS = 4000;

/** A message of blanks only is not worth sending, nor is a second one while the first is on its way. */
export function canSend(message: string, sending: boolean): boolean {
  return !sending && message.trim() !== '';
}

/** The form a pending draft gives: its text as it is, in the bug category; null when none is pending. */
export function draftForm(draft: string): { category: FeedbackCategory; message: string } | null {
  return draft ? { category: 'bug', message: draft } : null;
}

/** One line per recorded request header: its name and the recorded length text. Unreadable text gives none. */
export function headerLines(headersJson: string | null | undefined): { name: string; value: string }[] {
  if (!headersJson) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(headersJson);
  } catch {
    return [];
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return [];
  return Object.entries(parsed as Record<string, unknown>).map(([name, value]) => ({
    name,
    value: typeof value === 'string' ? value : JSON.stringify(value),
  }));
}

/** The list row names an HTTP status only when there was a real one. */
export function rowStatus(pack: Pick<DiagnosticPack, 'http_status'>): number | null {
  return pack.http_status ? pack.http_status : null;
}

/** The review dialog shows any recorded status, 0 included. */
export function reviewStatus(pack: Pick<DiagnosticPack, 'http_status'>): number | null {
  return pack.http_status ?? null;
}

/** The failures a pack is made for, named in the string tables as "feedback.diagnostic.kind.{domain}.{kind}". */
export const NAMED_KINDS: readonly string[] = ['Http.Status', 'Network.Timeout', 'Manifest.Empty'];

/** The string-table key that names the pack's failure for the user; kinds without a name of their own share one. */
export function kindKey(pack: Pick<DiagnosticPack, 'error_domain' | 'error_kind'>): string {
  const kind = `${pack.error_domain}.${pack.error_kind}`;
  return `feedback.diagnostic.kind.${NAMED_KINDS.includes(kind) ? kind : 'other'}`;
}

/** "Http/Status (20403)": domain, kind and code of the failure. */
export function errorText(pack: Pick<DiagnosticPack, 'error_domain' | 'error_kind' | 'error_code'>): string {
  return `${pack.error_domain}/${pack.error_kind} (${pack.error_code})`;
}

/** When the pack was made, in the interface language's date and time form. */
export function packTime(createdAt: number): string {
  return dateTimeText(new Date(createdAt * 1000));
}

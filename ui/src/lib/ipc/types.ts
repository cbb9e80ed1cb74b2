// Shapes of the JSON values that the back end's commands take and answer. The records that the back end
// declares (events, settings, task views, argument records, command answers, ...) come from `generated.ts`;
// the shapes here are the interface's own: looser forms of records it also makes itself, and the filter it
// sends as JSON text.
export type * from './generated';
import type {
  DiagnosticPack as WrittenDiagnosticPack,
  ErrorReport as WrittenErrorReport,
  Event,
  Rule as WrittenRule,
} from './generated';

// Records that the interface also makes itself, in the looser form it may make them in.

/** A failure as a card shows it: the back end's report, or one the interface made from a failure's text. */
export type ErrorReport = Omit<WrittenErrorReport, 'domain'> & { domain: string };

/** A diagnostic pack; one the interface builds may carry null where the back end leaves the key out. */
export type DiagnosticPack = Omit<WrittenDiagnosticPack, 'headers_json'> & { headers_json?: string | null };

/** A rule as `save_user_rules` reads it back: the flags may be left out (they default). */
export type Rule = Omit<WrittenRule, 'enabled' | 'isDefault'> & Partial<Pick<WrittenRule, 'enabled' | 'isDefault'>>;

/** One core event as delivered in the payload of "mivo-event"; `type` names the variant. */
export type CoreEvent = Event;

/** The event variant whose `type` is `T`. */
export type CoreEventOf<T extends CoreEvent['type']> = Extract<CoreEvent, { type: T }>;

/** The filter of `history`; only the first text member present of the three applies. */
export interface HistoryQuery {
  search?: string;
  url_contains?: string;
  filename_contains?: string;
  limit?: number;
}

// The Rules tab's lists: the merged rules in effect and the user rules as stored. A save sends
// the whole user-rule list; the list held here changes only once the back end took it. Edits
// wait for the one before them, so each is made on the list that edit left: a second delete
// asked before the first was answered would otherwise send the first rule back.
import type { CoreClient } from '$lib/ipc/core-client';
import type { Rule } from '$lib/ipc/types';
import { dropRule, placeRule } from './rules';

type RuleClient = Pick<CoreClient, 'getRules' | 'getUserRules' | 'saveUserRules'>;

export class RuleList {
  merged = $state<Rule[]>([]);
  user = $state<Rule[]>([]);

  #client: RuleClient;
  #lastEdit: Promise<unknown> = Promise.resolve();

  constructor(client: RuleClient) {
    this.#client = client;
  }

  /** Reads both lists and changes them together, so the rows shown and the rules they edit are of one
   *  read; a failure keeps what they held. */
  async load(): Promise<void> {
    try {
      const [merged, user] = await Promise.all([this.#client.getRules(), this.#client.getUserRules()]);
      this.merged = merged;
      this.user = user;
    } catch (error) {
      console.error('Failed to load rules:', error);
    }
  }

  /** Saves `rule` in its place; answers false when the back end refused the list. */
  save(rule: Rule): Promise<boolean> {
    return this.#edit(() => placeRule(this.user, rule));
  }

  /** Deletes the user rule of that id; answers false when the back end refused the list. */
  remove(id: string): Promise<boolean> {
    return this.#edit(() => dropRule(this.user, id));
  }

  #edit(next: () => Rule[]): Promise<boolean> {
    const stored = this.#lastEdit.then(() => this.#store(next()));
    this.#lastEdit = stored;
    return stored;
  }

  async #store(next: Rule[]): Promise<boolean> {
    try {
      await this.#client.saveUserRules(next);
    } catch (error) {
      console.error('Failed to save rules:', error);
      return false;
    }
    this.user = next;
    await this.load();
    return true;
  }
}

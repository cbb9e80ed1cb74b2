// What the component tests share: a container in the document for one test's components,
// the queries into it, and a way to let the promises and zero-delay timers they start run.
import { flushSync, mount, unmount, type Component } from 'svelte';

/** Lets `rounds` turns of promises and zero-delay timers run, flushing the updates after each. */
export async function settle(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
}

export class Stage {
  readonly target = document.createElement('div');
  #shown: ReturnType<typeof mount>[] = [];

  constructor() {
    document.body.append(this.target);
  }

  /** Mounts a component into the stage and draws it. */
  show<Props extends Record<string, unknown>>(component: Component<Props>, props?: Props): void {
    this.#shown.push(mount(component, { target: this.target, props: props as Props }));
    flushSync();
  }

  find<T extends Element = HTMLElement>(selector: string, root: ParentNode = this.target): T | null {
    return root.querySelector(selector) as T | null;
  }

  all(selector: string): Element[] {
    return [...this.target.querySelectorAll(selector)];
  }

  /** Clicks the element, failing with its selector when there is none, and draws the result. */
  click(selector: string, root?: ParentNode): void {
    const element = this.find(selector, root);
    if (!element) throw new Error('no ' + selector);
    element.click();
    flushSync();
  }

  /** Types `value` into the field as a user's input does: the value set, then an input event. */
  type(selector: string, value: string): void {
    const field = this.find<HTMLInputElement | HTMLTextAreaElement>(selector);
    if (!field) throw new Error('no ' + selector);
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  }

  /** Clicks as `click` does, then lets what the click started settle. */
  async press(selector: string): Promise<void> {
    this.click(selector);
    await settle();
  }

  /** Unmounts what the stage shows, as leaving the screen would. */
  clear(): void {
    for (const shown of this.#shown.splice(0)) unmount(shown);
  }

  /** Clears the stage and takes it out of the document. */
  remove(): void {
    this.clear();
    this.target.remove();
  }
}

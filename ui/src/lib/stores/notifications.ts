// Completed and failed downloads, told to the system in batches once 2 s pass without a new one.
// A name may be given as a function: it is read when the notification goes out, so a download
// that failed before its name was known is still named.

/** A download's name, or how to read it when the notification is sent. */
export type DownloadName = string | (() => string);

export interface NotifierDeps {
  notify: (title: string, body: string) => Promise<void> | void;
  translate: (key: string, values?: Record<string, string | number>) => string;
  enabled: () => boolean;
  quietMs?: number;
}

export function createNotifier({ notify, translate, enabled, quietMs = 2000 }: NotifierDeps) {
  let completed: DownloadName[] = [];
  let failed: DownloadName[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;

  function send(given: DownloadName[], titleKey: string, countKey: string): void {
    const names = given.map((name) => (typeof name === 'function' ? name() : name)).filter((name) => name !== '');
    if (names.length === 0) return;
    const body = names.length === 1 ? names[0] : translate(countKey, { count: names.length });
    Promise.resolve()
      .then(() => notify(translate(titleKey), body))
      .catch((error) => console.warn('[notify] failed:', error));
  }

  function flush(): void {
    timer = undefined;
    const done = completed;
    const broken = failed;
    completed = [];
    failed = [];
    send(done, 'notification.complete', 'notification.completedCount');
    send(broken, 'notification.failed', 'notification.failedCount');
  }

  function queue(list: DownloadName[], name: DownloadName): void {
    if (!enabled()) return;
    list.push(name);
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(flush, quietMs);
  }

  return {
    notifyCompleted: (name: DownloadName) => queue(completed, name),
    notifyFailed: (name: DownloadName) => queue(failed, name),
    dispose(): void {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      completed = [];
      failed = [];
    },
  };
}

export type Notifier = ReturnType<typeof createNotifier>;

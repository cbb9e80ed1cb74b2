// Completed and failed downloads, told to the system in batches once 2 s pass without a new one.

export interface NotifierDeps {
  notify: (title: string, body: string) => Promise<void> | void;
  translate: (key: string, values?: Record<string, string | number>) => string;
  enabled: () => boolean;
  quietMs?: number;
}

export function createNotifier({ notify, translate, enabled, quietMs = 2000 }: NotifierDeps) {
  let completed: string[] = [];
  let failed: string[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;

  function send(names: string[], titleKey: string, countKey: string): void {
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

  function queue(list: string[], name: string): void {
    if (!enabled()) return;
    list.push(name);
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(flush, quietMs);
  }

  return {
    notifyCompleted: (name: string) => queue(completed, name),
    notifyFailed: (name: string) => queue(failed, name),
    dispose(): void {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      completed = [];
      failed = [];
    }
  };
}

export type Notifier = ReturnType<typeof createNotifier>;

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createNotifier } from './notifications';

const texts: Record<string, string> = {
  'notification.complete': 'Download Complete',
  'notification.completedCount': '{count} downloads completed',
  'notification.failed': 'Download Failed',
  'notification.failedCount': '{count} downloads failed',
};
const translate = (key: string, values?: Record<string, string | number>) =>
  (texts[key] ?? key).replace('{count}', String(values?.count ?? '{count}'));

let shown: [string, string][];
let enabled: boolean;

function notifier() {
  return createNotifier({ notify: (title, body) => void shown.push([title, body]), translate, enabled: () => enabled });
}

beforeEach(() => {
  vi.useFakeTimers();
  shown = [];
  enabled = true;
});
afterEach(() => vi.useRealTimers());

describe('batched notifications', () => {
  it('reads a name given as a function when it sends, and leaves out names still unknown then', async () => {
    const n = notifier();
    let name = '';
    n.notifyFailed(() => name);
    n.notifyFailed(() => '');
    name = 'Clip';
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown).toEqual([['Download Failed', 'Clip']]);
  });

  it('tells three completions within 2 s as one count', async () => {
    const n = notifier();
    n.notifyCompleted('a');
    await vi.advanceTimersByTimeAsync(1900);
    n.notifyCompleted('b');
    await vi.advanceTimersByTimeAsync(1900);
    n.notifyCompleted('c');
    await vi.advanceTimersByTimeAsync(1999);
    expect(shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown).toEqual([['Download Complete', '3 downloads completed']]);
  });

  it('names a single task, completions before failures', async () => {
    const n = notifier();
    n.notifyFailed('broken.mp4');
    n.notifyCompleted('clip.mp4');
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown).toEqual([
      ['Download Complete', 'clip.mp4'],
      ['Download Failed', 'broken.mp4'],
    ]);
  });

  it('starts a fresh batch after sending and sends nothing while switched off', async () => {
    const n = notifier();
    n.notifyFailed('x');
    n.notifyFailed('y');
    await vi.advanceTimersByTimeAsync(2000);
    enabled = false;
    n.notifyCompleted('z');
    await vi.advanceTimersByTimeAsync(5000);
    expect(shown).toEqual([['Download Failed', '2 downloads failed']]);
  });

  it('drops what is pending when disposed', async () => {
    const n = notifier();
    n.notifyCompleted('a');
    n.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(shown).toEqual([]);
  });
});

// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { centreInList } from './selection';

describe('centreInList', () => {
  // A list 100 px high holding 20 rows of 20 px, inside a dialog body that scrolls too.
  function layout() {
    document.body.innerHTML = '<div id="body" style="overflow:auto"><div role="listbox" id="list"></div></div>';
    const list = document.getElementById('list')!;
    const body = document.getElementById('body')!;
    const rows = Array.from({ length: 20 }, (_, i) => {
      const row = document.createElement('button');
      list.append(row);
      Object.defineProperty(row, 'offsetHeight', { value: 20 });
      row.getBoundingClientRect = () => ({ top: 300 + i * 20 - list.scrollTop }) as DOMRect;
      return row;
    });
    list.getBoundingClientRect = () => ({ top: 300 }) as DOMRect;
    let top = 0;
    Object.defineProperty(list, 'scrollTop', { get: () => top, set: (v: number) => (top = v) });
    Object.defineProperty(list, 'clientHeight', { value: 100 });
    Object.defineProperty(list, 'scrollHeight', { value: 400 });
    const moved: string[] = [];
    for (const el of [body, ...rows]) el.scrollIntoView = () => moved.push(el.id || 'row');
    return { list, body, rows, moved };
  }

  it('scrolls the list so the row sits in its middle, and nothing around it', () => {
    const { list, body, rows, moved } = layout();
    centreInList(rows[10]);
    expect(list.scrollTop).toBe(160);
    expect(body.scrollTop).toBe(0);
    expect(moved).toEqual([]);
  });

  it("stays within the list's ends", () => {
    const { list, rows } = layout();
    centreInList(rows[0]);
    expect(list.scrollTop).toBe(0);
    centreInList(rows[19]);
    expect(list.scrollTop).toBe(300);
  });
});

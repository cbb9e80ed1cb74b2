import { describe, expect, it } from 'vitest';
import { CARD_PITCH, visibleRows } from './rows';

describe('visibleRows', () => {
  it.each([
    // count, scrollTop, viewHeight, first, end
    [0, 0, 600, 0, 0],
    [3, 0, 600, 0, 3],
    [300, 0, 600, 0, 12],
    [300, 16 + CARD_PITCH * 100, 600, 94, 112],
    [300, 16 + CARD_PITCH * 100 + 50, 600, 94, 113],
    [300, 16 + CARD_PITCH * 299, 600, 293, 300],
    // A list not yet laid out still draws a window's worth.
    [300, 0, 0, 0, 18],
  ])('%i cards at %i px in a %i px view draw cards %i to %i', (count, scrollTop, height, first, end) => {
    expect(visibleRows(count, scrollTop, height)).toEqual({ first, end });
  });

  it('covers the view from any scroll position', () => {
    for (let scrollTop = 0; scrollTop < CARD_PITCH * 300; scrollTop += 37) {
      const { first, end } = visibleRows(300, scrollTop, 640);
      const firstInView = Math.floor(Math.max(0, scrollTop - 16) / CARD_PITCH);
      const lastInView = Math.min(299, Math.floor((scrollTop - 16 + 640) / CARD_PITCH));
      expect(first).toBeLessThanOrEqual(firstInView);
      expect(end).toBeGreaterThan(lastInView);
    }
  });
});

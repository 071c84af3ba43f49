import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { errorLogMessage } from '../../src/lib/error-log';
import { hoverShade, themeProperties } from '../../src/lib/theme';

describe('theme', () => {
  it('derives the hover shade of a custom primary colour', () => {
    assert.equal(hoverShade('#336699', 'light'), '#2b5681');
    assert.equal(hoverShade('#336699', 'dark'), '#5882ab');
    assert.equal(hoverShade('#FFFFFF', 'dark'), '#ffffff');
    assert.equal(hoverShade('#000000', 'light'), '#000000');
  });

  it('names the custom properties after the tokens', () => {
    const props = themeProperties('dark', null);
    assert.equal(props['--c-surface-alt'], '#273449');
    assert.equal(props['--c-bg-deep'], '#111827');
    assert.equal(props['--sp-list-row-height'], '44px');
    assert.equal(props['--fs-title'], '18px');
    assert.equal(props['--r-pill'], '9999px');
    assert.equal(props['--c-text-secondary'], '#9ca3af');
  });

  it('a custom primary colour overrides primary, its hover and the unread badge', () => {
    const props = themeProperties('light', '#336699');
    assert.equal(props['--c-primary'], '#336699');
    assert.equal(props['--c-unread-badge'], '#336699');
    assert.equal(props['--c-primary-hover'], '#2b5681');
  });
});

describe('front-end error log', () => {
  it('stamps the ISO time and cuts the text at 4,000 characters', () => {
    const when = new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 6));
    const message = errorLogMessage('x'.repeat(5000), when);
    assert.equal(message, `[2025-01-02T03:04:05.006Z] ${'x'.repeat(4000)}`);
    assert.equal(errorLogMessage('短', when), '[2025-01-02T03:04:05.006Z] 短');
  });
});

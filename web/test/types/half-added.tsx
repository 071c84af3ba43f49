// Compile-time checks, run by the type check of the tests (`npm run
// typecheck`, and the build of the tests): each marked line is a setting or
// a toolbar button added in part, and must not compile. A line that starts
// to compile makes its @ts-expect-error unused, which fails the check.
// Nothing here runs.

import { setting, type UiPatch, type UiSettings } from '../../src/lib/store/settings';
import { buttonDisabled, TOOLBAR_BUTTONS, type ToolbarButton, type ToolbarButtonSpec } from '../../src/views/toolbar/buttons';

const readSize = (v: unknown): number | undefined => (typeof v === 'number' ? v : undefined);

export const settingChecks = {
  // A whole row compiles.
  whole: setting('fontSize', 13, readSize),
  // @ts-expect-error a row without the check that reads the stored value
  noReader: setting('fontSize', 13),
  // @ts-expect-error a default the check's type does not hold
  wrongDefault: setting('fontSize', 'large', readSize),
};

// @ts-expect-error a save of a key the table has no row for
export const patchWithoutRow: UiPatch = { fontSize: 13 };

// @ts-expect-error a field read from the settings without a row
export const fieldWithoutRow = (s: UiSettings) => s.fontSize;

// The store's key differs from the file's: the field's name is no key.
// @ts-expect-error the toolbar is saved as "buttons"
export const patchByField: UiPatch = { toolbar: [] };

const archive = {
  label: 'toolbar.moveTo',
  icon: <path d="M3 7h18" />,
  needs: 'message',
  run: () => {},
} satisfies ToolbarButtonSpec;

export const buttonChecks = {
  whole: { ...TOOLBAR_BUTTONS, archive } satisfies Record<string, ToolbarButtonSpec>,
  // @ts-expect-error a button without an action
  noAction: { ...TOOLBAR_BUTTONS, archive: { label: archive.label, icon: archive.icon, needs: archive.needs } } satisfies Record<string, ToolbarButtonSpec>,
  // @ts-expect-error a button without an icon
  noIcon: { ...TOOLBAR_BUTTONS, archive: { label: archive.label, needs: archive.needs, run: archive.run } } satisfies Record<string, ToolbarButtonSpec>,
  // @ts-expect-error a label whose key no dictionary has
  noLabel: { ...TOOLBAR_BUTTONS, archive: { ...archive, label: 'toolbar.archive' } } satisfies Record<string, ToolbarButtonSpec>,
};

// A button only some places know: an id outside the table is no button.
// @ts-expect-error the toolbar's list of a first start names a button with no row
export const defaultWithoutRow: readonly ToolbarButton[] = ['receiveAll', 'archive'];
// @ts-expect-error a button with no row has no state
export const stateWithoutRow = (s: Parameters<typeof buttonDisabled>[1]) => buttonDisabled('archive', s);

// Paths the build hands to the tests through the environment.

import path from 'node:path';

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through ctest`);
  return value;
}

export const env = {
  dist: () => required('ORVAN_WEB_DIST'),
  src: () => required('ORVAN_WEB_SRC'),
  commandList: () => required('ORVAN_COMMAND_LIST'),
  screenshots: () => required('ORVAN_SCREENSHOTS'),
  // The bundled fake sits beside the built tests.
  fakeScript: () => process.env.ORVAN_WEB_FAKE ?? path.join(__dirname, '..', 'fake', 'bridge-fake.js'),
};

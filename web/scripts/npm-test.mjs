// `npm test`: the steps CTest runs for the front end, from web/ alone.
// Type-checks the pages and the tests, bundles both, then runs the node
// tests and the page tests (Debian's Chromium). The page and client tests
// compare against the back end's command table, which the C++ build lists:
// ORVAN_COMMAND_LIST names it, else the one of a test build of the tree is
// taken (`make build-test` or the end-to-end build).

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.join(web, '.test-build');

function run(...args) {
  const result = spawnSync(process.execPath, args, { cwd: web, stdio: 'inherit', env: process.env });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const commandList =
  process.env.ORVAN_COMMAND_LIST ??
  ['test', 'e2e'].map((b) => path.join(web, '..', 'build', b, 'web', 'commands.json')).find(existsSync);
if (!commandList) {
  console.error('npm test: no command table: build the tests once (make build-test) or set ORVAN_COMMAND_LIST');
  process.exit(2);
}

const tsc = path.join(web, 'node_modules', 'typescript', 'bin', 'tsc');
run(tsc, '-p', 'tsconfig.json', '--noEmit');
run(tsc, '-p', 'test/tsconfig.json', '--noEmit');
run('scripts/build.mjs', 'pages', path.join(out, 'dist'));
run('scripts/build.mjs', 'tests', path.join(out, 'test'));
// The bundled tests are CommonJS; web/ itself is an ES module package.
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'package.json'), '{ "type": "commonjs" }\n');
Object.assign(process.env, {
  NODE_PATH: path.join(web, 'node_modules'),
  ORVAN_WEB_SRC: path.join(web, 'src'),
  ORVAN_WEB_DIST: path.join(out, 'dist'),
  ORVAN_COMMAND_LIST: commandList,
  ORVAN_SCREENSHOTS: path.join(out, 'screenshots'),
});
const only = process.argv[2];
for (const kind of only ? [only] : ['unit', 'pages']) run('scripts/run-tests.mjs', path.join(out, 'test', kind));

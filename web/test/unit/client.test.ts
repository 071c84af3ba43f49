// The command client against the real command table (generated from the C++
// side at build time): every method calls a command the table has, with keys
// the table reads, and every command of the table has its method.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { api } from '../../src/lib/api';
import { env } from '../harness/env';
import { recordingBridge } from './recording-bridge';

interface TableArg {
  key: string;
  type: string;
  optional: boolean;
}
interface TableCommand {
  name: string;
  args: TableArg[];
}

const table: TableCommand[] = JSON.parse(readFileSync(env.commandList(), 'utf8')).commands;
const byName = new Map(table.map((c) => [c.name, c]));

// A value of the kind the table reads for the key, so that the call's shape
// can be checked too.
const SAMPLES: Record<string, unknown> = {
  integer: 7,
  float: 1.5,
  text: 'x',
  boolean: true,
  json: { any: 1 },
  integerList: [1, 2],
  compose: {},
  attachmentList: [{}],
  ruleInput: {},
  accountConfig: {},
  connTest: {},
  emlFileList: [{}],
};

function typeMatches(type: string, value: unknown): boolean {
  switch (type) {
    case 'integer':
      return Number.isInteger(value);
    case 'float':
      return typeof value === 'number';
    case 'text':
      return typeof value === 'string';
    case 'boolean':
      return typeof value === 'boolean';
    case 'json':
      return true;
    case 'integerList':
    case 'attachmentList':
    case 'emlFileList':
      return Array.isArray(value);
    default:
      return typeof value === 'object' && value !== null && !Array.isArray(value);
  }
}

// Every method, called with one sample argument per parameter. The samples
// follow the parameter's position in the command's own argument list when the
// names line up; otherwise an integer.
type AnyMethod = (...args: unknown[]) => Promise<unknown>;
const methods = Object.entries(api) as [string, AnyMethod][];

async function callsOf(method: AnyMethod, sample: (i: number) => unknown) {
  const { calls } = recordingBridge();
  const params = Array.from({ length: method.length }, (_, i) => sample(i));
  await method(...params);
  return calls;
}

describe('command client', () => {
  it('reads a table of 83 commands', () => {
    assert.equal(table.length, 83);
  });

  it('calls only names and keys the table has, with the types it reads', async () => {
    const problems: string[] = [];
    for (const [method, fn] of methods) {
      // First pass: find the command; second: call again with the samples its
      // own argument types call for, in the order the table lists them.
      const [first] = await callsOf(fn, () => 7);
      if (!first) {
        problems.push(`${method}: made no call`);
        continue;
      }
      const spec = byName.get(first.cmd);
      if (!spec) {
        problems.push(`${method}: calls "${first.cmd}", which the table lacks`);
        continue;
      }
      const [call] = await callsOf(fn, (i) => SAMPLES[spec.args[i]?.type ?? 'integer'] ?? 7);
      for (const [key, value] of Object.entries(call!.args)) {
        const arg = spec.args.find((a) => a.key === key);
        if (!arg) problems.push(`${method}: sends key "${key}", which ${spec.name} does not read`);
        else if (value !== null && !typeMatches(arg.type, value))
          problems.push(`${method}: sends ${key}=${JSON.stringify(value)}, but ${spec.name} reads ${arg.type}`);
      }
      for (const arg of spec.args)
        if (!arg.optional && !(arg.key in call!.args))
          problems.push(`${method}: leaves out "${arg.key}", which ${spec.name} requires`);
    }
    assert.deepEqual(problems, []);
  });

  it('has a method for every command of the table, named after it', async () => {
    const camel = (name: string) => name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
    const called = new Map<string, string>();
    for (const [method, fn] of methods) {
      const [call] = await callsOf(fn, () => 7);
      if (call) called.set(call.cmd, method);
    }
    const missing = table.map((c) => c.name).filter((name) => !called.has(name));
    assert.deepEqual(missing, []);
    const misnamed = [...called].filter(
      ([cmd, method]) => method !== camel(cmd) && !(cmd === 'directory_pick_path' && method === 'pickDirectory'),
    );
    assert.deepEqual(misnamed, []);
  });

  it('leaves out undefined arguments and keys, and sends null', async () => {
    const { calls } = recordingBridge();
    await api.setFolderMapping(5, null, 'Spam');
    await api.setFolderMapping(5, 'junk', '垃圾邮件');
    await api.sendMail({} as never);
    await api.sendMail({} as never, []);
    await api.fetchRemoteImage('https://img.example/a.png');
    assert.deepEqual(
      calls.map((c) => [c.cmd, c.args]),
      [
        ['set_folder_mapping', { folderId: 5, specialUse: null }],
        ['set_folder_mapping', { folderId: 5, specialUse: 'junk', displayName: '垃圾邮件' }],
        ['send_mail', { compose: {} }],
        ['send_mail', { compose: {} }],
        ['fetch_remote_image', { url: 'https://img.example/a.png' }],
      ],
    );
  });

  it('hands back the rejection unchanged', async () => {
    recordingBridge(() => {
      throw new Error('目标不存在: message 9');
    });
    await assert.rejects(api.getMessage(9), { message: '目标不存在: message 9' });
  });
});

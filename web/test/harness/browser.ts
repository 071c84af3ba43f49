// Debian's Chromium, driven by playwright-core, against the built pages on a
// loopback server, with the bridge fake in place before any page script.

import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import type { ComposeSeedState } from '../fake/compose-state';
import type { FakeAnswer, FakeCall, FakeConfig, FakeSettingsSeed } from '../fake/protocol';
import { env } from './env';
import { startPageServer, type PageServer } from './server';

// No network beyond loopback here: everything that would call out is off.
// Playwright gives each browser a new, empty profile folder of its own.
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface OpenOptions {
  label?: string;
  answers?: Record<string, FakeAnswer>;
  storage?: Record<string, string>;
  // Where the fake's settings state starts.
  settings?: FakeSettingsSeed;
  compose?: ComposeSeedState;
  colorScheme?: 'light' | 'dark';
  viewport?: { width: number; height: number };
  // The part after "#" in the page's address.
  hash?: string;
  // A script run in the page before the fake and the page's own scripts.
  initScript?: string;
  // Time under the test's control (page.clock) from before the page loads.
  clock?: boolean;
  // Puts the page on this bus from before it loads: what it emits reaches
  // the other pages on the bus too.
  bus?: EventBus;
}

// Pages of several windows that hear each other's events, as the program's
// windows do.
export interface EventBus {
  // Delivers an event to every page on the bus that listens to it, as the
  // back end sends one to every window.
  emit(event: string, payload: unknown): Promise<void>;
  // The payloads in one delivery to each page.
  emitEach(event: string, payloads: unknown[]): Promise<void>;
  join(page: Page): Promise<void>;
}

export function eventBus(): EventBus {
  const pages: Page[] = [];
  const deliver = async (to: Page, event: string, payload: unknown) => {
    if (to.isClosed()) return;
    await to
      .evaluate(([e, p]) => window.__fake?.emit(e as string, p) ?? false, [event, payload] as const)
      .catch(() => {});
  };
  const bus: EventBus & { relay(from: Page, event: string, payload: unknown): Promise<void> } = {
    async emit(event, payload) {
      for (const page of pages) await deliver(page, event, payload);
    },
    async emitEach(event, payloads) {
      for (const to of pages) {
        if (to.isClosed()) continue;
        await to
          .evaluate(([e, ps]) => window.__fake?.emitEach(e as string, ps as unknown[]) ?? false, [event, payloads] as const)
          .catch(() => {});
      }
    },
    async join(page) {
      pages.push(page);
      await page.exposeBinding('__relayEmit', ({ page: from }, event: string, payload: unknown) =>
        bus.relay(from, event, payload),
      );
    },
    async relay(from, event, payload) {
      for (const page of pages) if (page !== from) await deliver(page, event, payload);
    },
  };
  return bus;
}

export interface Harness {
  server: PageServer;
  browser: Browser;
  open(file: string, options?: OpenOptions): Promise<TestPage>;
  close(): Promise<void>;
}

export interface TestPage {
  page: Page;
  context: BrowserContext;
  // Page errors the browser reported (uncaught exceptions).
  pageErrors: Error[];
  // Console messages of the error level (policy violations among them).
  consoleErrors: string[];
  calls(cmd?: string): Promise<FakeCall[]>;
  emit(event: string, payload: unknown): Promise<boolean>;
  emitEach(event: string, payloads: unknown[]): Promise<boolean>;
  emitted(): Promise<{ event: string; payload: unknown }[]>;
  listening(): Promise<string[]>;
  answer(cmd: string, answer: FakeAnswer): Promise<void>;
  answerWhen(cmd: string, args: Record<string, unknown>, answer: FakeAnswer): Promise<void>;
  release(cmd: string): Promise<void>;
  waitForCall(cmd: string, count?: number): Promise<FakeCall>;
  waitForListening(event: string): Promise<void>;
  screenshot(name: string): Promise<string>;
  // The text of the next toast the page showed since the last call: waited
  // for when none is new yet. Read from a record rather than the page, as a
  // toast goes after a few seconds, and on a busy machine a test's steps
  // before it looked had taken longer than that.
  nextToast(): Promise<string>;
  close(): Promise<void>;
}

// Records every text a toast shows, from the page's first script on.
const RECORD_TOASTS = `
  window.__toastsSeen = [];
  new MutationObserver(() => {
    const el = document.querySelector('.toast[role="status"]');
    const text = el ? el.textContent : null;
    if (text !== null && el.__recorded !== text) {
      el.__recorded = text;
      window.__toastsSeen.push(text);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
`;

export async function startHarness(): Promise<Harness> {
  const server = await startPageServer(env.dist());
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
  const fake = readFileSync(env.fakeScript(), 'utf8');
  return {
    server,
    browser,
    async open(file, options = {}) {
      const context = await browser.newContext({
        colorScheme: options.colorScheme ?? 'light',
        viewport: options.viewport ?? { width: 1280, height: 800 },
      });
      const config: FakeConfig = {
        label: options.label ?? 'main',
        answers: options.answers ?? {},
        ...(options.storage ? { storage: options.storage } : {}),
        ...(options.settings ? { settings: options.settings } : {}),
        ...(options.compose ? { compose: options.compose } : {}),
      };
      await context.addInitScript(`window.__fakeConfig = ${JSON.stringify(config)};`);
      if (options.initScript) await context.addInitScript(options.initScript);
      await context.addInitScript(fake);
      await context.addInitScript(RECORD_TOASTS);
      if (options.clock) await context.clock.install();
      const page = await context.newPage();
      await guardNavigations(page, server.origin);
      await options.bus?.join(page);
      const pageErrors: Error[] = [];
      const consoleErrors: string[] = [];
      page.on('pageerror', (e) => pageErrors.push(e));
      page.on('console', (m) => {
        if (m.type() === 'error') consoleErrors.push(m.text());
      });
      await page.goto(`${server.origin}/${file}${options.hash ? `#${options.hash}` : ''}`);
      return wrap(page, context, pageErrors, consoleErrors);
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// The program's windows refuse every navigation away from the program's
// pages before it is made, and tell the window's page of it
// ("external-nav-blocked" with the address): that is how a click on a link
// in a message frame, where no listener of the page runs, reaches the page.
// Chromium has no such guard; the harness plays it for web addresses. The
// navigation is cancelled without an error page, as the program's window
// leaves the frame on its document; requests that are no navigation go on,
// so that a test sees any that would leave.
async function guardNavigations(page: Page, origin: string): Promise<void> {
  await page.route(
    (url) => url.origin !== origin && (url.protocol === 'http:' || url.protocol === 'https:'),
    async (route, request) => {
      if (!request.isNavigationRequest()) return route.continue();
      await route.abort('aborted');
      await page
        .evaluate(([e, p]) => window.__fake?.emit(e as string, p), ['external-nav-blocked', request.url()] as const)
        .catch(() => {});
    },
  );
}

function wrap(page: Page, context: BrowserContext, pageErrors: Error[], consoleErrors: string[]): TestPage {
  let toastsRead = 0;
  const t: TestPage = {
    page,
    context,
    pageErrors,
    consoleErrors,
    calls: (cmd) =>
      page.evaluate((c) => window.__fake!.calls.filter((call) => c === undefined || call.cmd === c), cmd),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake!.emit(e as string, p), [event, payload]),
    emitEach: (event, payloads) =>
      page.evaluate(([e, ps]) => window.__fake!.emitEach(e as string, ps as unknown[]), [event, payloads] as const),
    emitted: () => page.evaluate(() => window.__fake!.emitted),
    listening: () => page.evaluate(() => window.__fake!.listening()),
    answer: (cmd, answer) => page.evaluate(([c, a]) => window.__fake!.answer(c as string, a as FakeAnswer), [cmd, answer] as const),
    answerWhen: (cmd, args, answer) =>
      page.evaluate(([c, a, r]) => window.__fake!.answerWhen(c as string, a as Record<string, unknown>, r as FakeAnswer), [
        cmd,
        args,
        answer,
      ] as const),
    release: (cmd) => page.evaluate((c) => window.__fake!.release(c), cmd),
    async waitForCall(cmd, count = 1) {
      await page.waitForFunction(
        ([c, n]) => window.__fake!.calls.filter((call) => call.cmd === c).length >= (n as number),
        [cmd, count] as const,
      );
      const calls = await t.calls(cmd);
      return calls[count - 1]!;
    },
    async waitForListening(event) {
      await page.waitForFunction((e) => window.__fake!.listening().includes(e), event);
    },
    async screenshot(name) {
      const dir = env.screenshots();
      mkdirSync(dir, { recursive: true });
      const file = path.join(dir, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async nextToast() {
      const handle = await page.waitForFunction((n) => (window.__toastsSeen ?? [])[n] ?? false, toastsRead);
      toastsRead += 1;
      return (await handle.jsonValue()) as string;
    },
    close: () => context.close(),
  };
  return t;
}

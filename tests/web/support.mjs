// SPDX-License-Identifier: Apache-2.0
// What the browser tests share: the built ovt and fixture writer (from the environment
// ctest sets), Debian's Chromium driven by playwright-core, and ovt serve run on a free
// loopback port.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.OVT_PLAYWRIGHT);

export const ovtBinary = process.env.OVT_BINARY;
export const fixtureBinary = process.env.OVT_WEB_FIXTURE;

// A fresh directory, removed by the returned function.
export function temporaryDirectory(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return [dir, () => rmSync(dir, { recursive: true, force: true })];
}

// Writes ROWS readings of each key into the log in `home` (see web_log_fixture.cpp).
export function writeLog(home, rows, keys) {
  execFileSync(fixtureBinary, [home, String(rows), ...keys]);
}

// Runs `ovt --home HOME COMMAND ARGS...` (serve, or another command that takes --http);
// resolves once it prints the address it serves.
export function serve(home, args, command = 'serve') {
  return new Promise((resolve, reject) => {
    const child = spawn(ovtBinary, ['--home', home, command, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`ovt ${command} did not start: ${err}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /serving (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({
          url: match[1],
          child,
          stop: () => new Promise((done) => {
            if (child.exitCode !== null) return done(child.exitCode);
            child.once('exit', (code) => done(code));
            child.kill('SIGTERM');
          }),
        });
      }
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`ovt ${command} exited ${code}: ${err}`)); });
  });
}

// The Chromium on PATH, never a downloaded one, with a fresh profile and nothing that
// reaches out on its own.
export async function launchBrowser() {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  const [profile, removeProfile] = temporaryDirectory('ovt-chromium-');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, args, headless: true, viewport: { width: 1200, height: 900 },
  });
  return {
    context,
    page: context.pages()[0] || await context.newPage(),
    close: async () => { await context.close(); removeProfile(); },
  };
}

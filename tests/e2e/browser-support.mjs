// What the browser tests share: a free port on 127.0.0.1, a polling wait,
// where Chromium is, and the end of a started program.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export async function waitFor(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString()
    .trim();
}

// When the test ends: the browser closes, the program is asked to close (and
// killed after 10 s), and its folder goes.
export function stopAtEnd(t, child, folder, run) {
  t.after(async () => {
    if (run.browser) await run.browser.close();
    child.kill('SIGTERM');
    await new Promise((r) => {
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        r();
      }, 10000);
      child.on('exit', () => {
        clearTimeout(timer);
        r();
      });
    });
    rmSync(folder, { recursive: true, force: true });
  });
}

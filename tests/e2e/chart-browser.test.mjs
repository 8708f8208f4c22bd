// The real program, started offscreen, takes readings over HTTP; headless
// Chromium then opens the chart page from the program's own server and the
// test reads what the chart drew from the page's Highcharts object.
//
//   node --test tests/e2e/chart-browser.test.mjs   (CORVALIS_PROGRAM=path/to/corvalis)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, copyFileSync, writeFileSync, rmSync, chmodSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

const program = process.env.CORVALIS_PROGRAM;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitFor(what, check, timeoutMs = 20000) {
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

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
    .toString()
    .trim();
}

test('the chart page served by the program draws both series', async (t) => {
  assert.ok(program, 'CORVALIS_PROGRAM names the built program');
  const folder = mkdtempSync(join(tmpdir(), 'corvalis-browser-'));
  const port = await freePort();
  copyFileSync(program, join(folder, 'corvalis'));
  chmodSync(join(folder, 'corvalis'), 0o755);
  writeFileSync(
    join(folder, 'corvalis.ini'),
    `[ESP8266]\r\nPort=${port}\r\nAuto=1\r\nID=T1\r\nDays=1\r\n`,
  );
  mkdirSync(join(folder, 'config'));
  mkdirSync(join(folder, 'runtime'), { mode: 0o700 });

  const child = spawn(join(folder, 'corvalis'), [], {
    cwd: '/',
    env: {
      ...process.env,
      QT_QPA_PLATFORM: 'offscreen',
      XDG_CONFIG_HOME: join(folder, 'config'),
      XDG_RUNTIME_DIR: join(folder, 'runtime'),
    },
    stdio: 'ignore',
  });
  let browser;
  t.after(async () => {
    if (browser) await browser.close();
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

  const base = `http://127.0.0.1:${port}`;
  await waitFor('the server', async () => (await fetch(`${base}/nothing`)).status === 404);

  const readings = [
    ['20.5', '4100', '-60'],
    ['21.0', '4050', '-61'],
    ['21.5', '4000', '-62'],
    ['22.0', '3950', '-63'],
    ['22.5', '3900', '-64'],
  ];
  for (const [left, right, rssi] of readings) {
    const reply = await fetch(`${base}/?id=T1&leftaxis=${left}&rightaxis=${right}&rssi=${rssi}&interval=5`);
    assert.equal(reply.status, 200);
    assert.equal(await reply.text(), `"ESP8266 Corvalis" received: T1,  ${left},   ${right}`);
  }

  const root = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(root ? ['--no-sandbox'] : []),
    ],
  });
  const page = await browser.newPage();
  const scripts = [];
  page.on('response', (response) => {
    if (response.request().resourceType() === 'script') scripts.push([new URL(response.url()).pathname, response.status()]);
  });
  await page.goto(`${base}/HighChart.htm`);
  const chart = await page.waitForFunction(() => {
    const c = window.Highcharts && window.Highcharts.charts.find(Boolean);
    if (!c) return null;
    const byName = (name) => c.series.find((s) => s.name === name);
    return {
      volts: byName('Volts')?.xData.length,
      temperature: byName('Temperature')?.xData.length,
      lastTemperature: byName('Temperature')?.yData.at(-1),
      lastVolts: byName('Volts')?.yData.at(-1),
      leftAxisOpposite: c.yAxis[0].opposite,
      rightAxisOpposite: c.yAxis[1].opposite,
      leftAxisTitle: c.yAxis[0].options.title.text,
    };
  }, null, { timeout: 20000 });
  const drawn = await chart.jsonValue();

  assert.deepEqual(scripts.sort(), [['/js/highstock.js', 200], ['/js/jquery.min.js', 200]]);
  // The first line of the log is never a point, so five readings give four.
  assert.equal(drawn.temperature, readings.length - 1);
  assert.equal(drawn.volts, readings.length - 1);
  assert.equal(drawn.lastTemperature, 22.5);
  assert.equal(drawn.lastVolts, 3.9);
  assert.equal(drawn.leftAxisTitle, 'Temperature');
  assert.equal(drawn.leftAxisOpposite, false, 'the temperature axis is on the left');
  assert.equal(drawn.rightAxisOpposite, true, 'the battery axis is on the right');
});

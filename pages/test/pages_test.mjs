// Drives one page in headless Chromium: node pages_test.mjs BASE_URL PAGE OUTPUT_DIR.
// The host's binding is stubbed; the page's entry points are called with
// sample states and the DOM and the posted messages are checked. A screenshot
// of each scene is written to OUTPUT_DIR.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [base, pageName, output] = process.argv.slice(2);
const CHROMIUM = process.env.NORLA_CHROMIUM || '/usr/bin/chromium';

// Chromium writes its configuration, caches and crash reports here, never
// under the user's home.
const home = mkdtempSync(join(tmpdir(), 'norla-pages-'));
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
const problems = [];
let currentPage = null;
let failed = false;

async function openPage(name, viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, locale: 'zh-CN', colorScheme: 'light' });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(name + ': console ' + m.text()); });
  page.on('pageerror', (e) => problems.push(name + ': ' + e.message));
  await page.addInitScript(() => {
    window.__posted = [];
    window.__postedAt = [];
    window.marquenPost = (text) => {
      if (typeof text !== 'string') throw new Error('the binding takes text');
      window.__posted.push(JSON.parse(text));
      window.__postedAt.push(performance.now());
    };
    document.addEventListener('keydown', () => { window.__lastKey = performance.now(); }, true);
  });
  currentPage = page;
  await page.goto(base + name + '.html');
  await waitPosted(page, (m) => m.type === 'ready');
  return page;
}

async function posted(page) {
  return page.evaluate(() => window.__posted);
}
async function clearPosted(page) {
  await page.evaluate(() => { window.__posted = []; window.__postedAt = []; });
}
async function waitPosted(page, match, timeout = 3000) {
  const until = Date.now() + timeout;
  for (;;) {
    const found = (await posted(page)).find(match);
    if (found) return found;
    if (Date.now() > until) throw new Error('no such message; posted: ' + JSON.stringify(await posted(page)));
    await page.waitForTimeout(20);
  }
}
async function call(page, fn, arg) {
  await page.evaluate(([f, a]) => window.marquen[f](a), [fn, arg]);
}
async function shot(page, name) {
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${output}/${name}.png` });
}

async function step(name, body) {
  try {
    await body();
    console.log('ok   ' + name);
  } catch (e) {
    failed = true;
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
    for (const p of problems.splice(0)) console.log('PAGE PROBLEM ' + p);
    if (currentPage) {
      const file = `${output}/failed-${name.replace(/[^a-z0-9]+/gi, '-')}.png`;
      await currentPage.screenshot({ path: file }).catch(() => {});
      console.log('     screenshot ' + file);
    }
  }
}

// ---- sample states ----

const M1 = '0b7b6f1e-0000-4000-8000-000000000001';
const M2 = '0b7b6f1e-0000-4000-8000-000000000002';
const M3 = '0b7b6f1e-0000-4000-8000-000000000003';

function machine(id, name, extra) {
  return {
    id, name, hostname: name + '.lan', online: true, desktop: true, terminal: true,
    connection: { state: 'idle' }, applications: null, windows: [], terminals: [], launching: null,
    ssh_agent: { enabled: false, state: { state: 'waiting' } }, forwards: [], notice: null, ...extra,
  };
}

function panelState(extra) {
  return {
    version: '0.1.4',
    account: { phase: 'usable', name: 'Ada', email: 'ada@example.com' },
    notice: null,
    project: { id: 'p1', name: '研发环境' },
    selecting: null,
    projects: {
      keyword: '', loaded: true, loading: false, has_more: false, error: null,
      items: [
        { id: 'p1', name: '研发环境', role: '所有者', suspended: false, current: true },
        { id: 'p2', name: 'Staging', role: '成员', suspended: false, current: false },
        { id: 'p3', name: 'Archive', role: '管理员', suspended: true, current: false },
      ],
    },
    machines: [
      machine(M1, 'build-server'),
      machine(M2, 'design-mac', { connection: { state: 'connected' }, hostname: 'design-mac' }),
      machine(M3, 'old-box', { online: false }),
    ],
    machines_error: null,
    update: { state: 'idle' },
    transfers: [],
    ...extra,
  };
}

const APPS = [
  { id: 'org.gnome.Nautilus.desktop', name: '文件', description: '文件管理器', search: '文件\n文件管理器\n\norg.gnome.nautilus.desktop\nfolder', icon: 'feed' },
  { id: 'firefox.desktop', name: 'Firefox', description: '网页浏览器', search: 'firefox\n网页浏览器\n\nfirefox.desktop\nweb', icon: null },
];
const RED_DOT = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// Outside text that would run if it were ever taken as markup.
const PAYLOAD = '<img src=x onerror="window.__ran=1">';
async function assertInsertedAsText(page, scene) {
  assert.equal(await page.locator('img:not(.glyph)').count(), 0, scene + ': markup was parsed');
  assert.equal(await page.evaluate(() => window.__ran), undefined, scene);
  assert.ok((await page.locator('body').textContent()).includes(PAYLOAD), scene + ': the text is shown as it came');
}

// ---- the panel ----

async function panelTests() {
  const page = await openPage('panel', { width: 380, height: 520 });

  await step('panel: placeholders before any state', async () => {
    assert.equal(await page.locator('[aria-busy="true"] .skeleton-row').count(), 5);
  });

  await step('panel: sign-in page posts sign-in', async () => {
    await call(page, 'show', { ...panelState(), account: { phase: 'signed-out' }, project: null, machines: null,
      notice: { title: '登录已过期', detail: '请重新登录。' }, update: { state: 'available', version: '0.2.0' } });
    await page.getByText('登录已过期').waitFor();
    await shot(page, 'panel-signed-out');
    await clearPosted(page);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await waitPosted(page, (m) => m.type === 'sign-in');
    await page.getByRole('button', { name: '下载并安装' }).click();
    await waitPosted(page, (m) => m.type === 'download-update');
  });

  await step('panel: a browser that did not open leaves the address to copy', async () => {
    const address = 'http://127.0.0.1:4000/protocol/openid-connect/auth?client_id=norla-desktop&state=abc';
    await call(page, 'show', { ...panelState(), account: { phase: 'signing-in', address }, project: null, machines: null,
      notice: { title: '无法打开浏览器', detail: 'xdg-open exited with status 4' } });
    await page.getByText('xdg-open exited with status 4').waitFor();
    assert.equal(await page.locator('.sign-in-address .address').textContent(), address);
    await page.getByText('请在浏览器中完成登录').waitFor();
    await shot(page, 'panel-sign-in-by-hand');
    await clearPosted(page);
    await page.getByRole('button', { name: '复制地址' }).click();
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'copy'), { type: 'copy', text: address });
    await page.getByRole('button', { name: '已复制' }).waitFor();
    await page.getByRole('button', { name: '取消' }).click();
    await waitPosted(page, (m) => m.type === 'cancel-sign-in');
    // Without an address (the browser opened) there is nothing to copy.
    await call(page, 'show', { ...panelState(), account: { phase: 'signing-in' }, project: null, machines: null });
    await page.getByRole('button', { name: '重新打开浏览器' }).waitFor();
    assert.equal(await page.locator('.sign-in-address').count(), 0);
  });

  await step('panel: texts from the service are shown as text', async () => {
    await call(page, 'show', { ...panelState(), account: { phase: 'unavailable' }, project: null, machines: null,
      notice: { title: PAYLOAD, detail: PAYLOAD } });
    await assertInsertedAsText(page, 'notice');
    const s = panelState({ account: { phase: 'usable', name: PAYLOAD, email: PAYLOAD } });
    s.project.name = PAYLOAD;
    s.machines[0] = machine(M1, PAYLOAD, { hostname: PAYLOAD + '.lan' });
    s.machines[2] = machine(M3, 'old-box', { connection: { state: 'failed', error: { text: PAYLOAD, code: PAYLOAD, report: PAYLOAD } } });
    await call(page, 'show', s);
    await assertInsertedAsText(page, 'machines');
  });

  await step('panel: restricted account with an unknown status', async () => {
    await call(page, 'show', { ...panelState(), account: { phase: 'restricted', name: 'Ada', email: 'a@b', status: 'frozen' } });
    await page.getByText('账号暂不可用').waitFor();
  });

  await step('panel: machine list in state order with statuses', async () => {
    await call(page, 'show', panelState({ update: { state: 'downloading', done: 50, total: 200 } }));
    const names = await page.locator('.row .name').allTextContents();
    assert.deepEqual(names, ['build-server', 'design-mac', 'old-box']);
    assert.equal(await page.locator('.row', { hasText: 'old-box' }).getAttribute('title'), '机器离线');
    assert.ok(await page.locator('.row', { hasText: 'old-box' }).isDisabled());
    await page.locator('.status.connected', { hasText: '已连接' }).waitFor();
    await page.getByText('正在下载更新 25%').waitFor();
    await shot(page, 'panel-machines');
  });

  await step('panel: opening an idle machine posts connect; a connected one does not', async () => {
    await clearPosted(page);
    await page.locator('.row', { hasText: 'design-mac' }).click();
    await page.getByRole('button', { name: '所有机器' }).waitFor();
    assert.deepEqual(await posted(page), []);
    await page.keyboard.press('Escape');
    await page.locator('.row', { hasText: 'build-server' }).click();
    const connect = await waitPosted(page, (m) => m.type === 'connect');
    assert.deepEqual(connect, { type: 'connect', machine: M1 });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '查找应用');
  });

  await step('panel: the launcher lists, filters and launches', async () => {
    const s = panelState();
    s.machines[0] = machine(M1, 'build-server', {
      connection: { state: 'connected' }, applications: APPS,
      windows: [{ id: 11, title: '', icon: 'feed' }],
      terminals: [{ id: 4, title: null, connection: { state: 'connecting' } }],
    });
    await call(page, 'show', s);
    await call(page, 'icons', { feed: RED_DOT });
    await page.getByText('无标题').waitFor();
    assert.equal(await page.locator('img.glyph').count(), 2);
    await shot(page, 'panel-machine');
    await clearPosted(page);
    await page.getByLabel('查找应用').fill('fire');
    await page.keyboard.press('Enter');
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'launch'),
      { type: 'launch', machine: M1, application: 'firefox.desktop' });
    await page.getByLabel('查找应用').fill('bash');
    assert.deepEqual(await page.locator('.page .row .name').allTextContents(), ['新建终端']);
    await page.getByLabel('查找应用').fill('终端');
    assert.deepEqual(await page.locator('.page .row .name').allTextContents(), ['新建终端', '终端']);
    await page.getByLabel('查找应用').fill('');
    await page.locator('.row', { hasText: '无标题' }).click();
    await waitPosted(page, (m) => m.type === 'activate-window' && m.machine === M1 && m.window === 11);
    await waitPosted(page, (m) => m.type === 'hide');
  });

  await step('panel: a launch in progress disables every application row', async () => {
    const s = panelState();
    s.machines[0] = machine(M1, 'build-server', { connection: { state: 'connected' }, applications: APPS, launching: 'firefox.desktop' });
    await call(page, 'show', s);
    const rows = page.locator('.row', { hasText: /文件|Firefox/ });
    assert.equal(await rows.count(), 2);
    for (let i = 0; i < 2; i++) assert.ok(await rows.nth(i).isDisabled());
    assert.equal(await page.locator('.row', { hasText: 'Firefox' }).locator('.spinner').count(), 1);
  });

  await step('panel: a focused input keeps what is typed over an older state', async () => {
    const s = panelState();
    s.machines[0] = machine(M1, 'build-server', { connection: { state: 'connected' }, applications: APPS });
    const input = page.getByLabel('查找应用');
    await input.fill('fi');
    await page.evaluate(() => { document.querySelector('.page .search input').__mark = 1; });
    await call(page, 'show', s);
    assert.equal(await input.inputValue(), 'fi');
    assert.equal(await page.evaluate(() => document.querySelector('.page .search input').__mark), 1);
    await input.fill('');
  });

  await step('panel: the forward form reads addresses and refuses repeats', async () => {
    const s = panelState();
    s.machines[0] = machine(M1, 'build-server', {
      connection: { state: 'connected' }, applications: APPS,
      forwards: [{ rule: { direction: 'local', protocol: 'tcp', listen: '127.0.0.1:0', target: '127.0.0.1:22' },
        state: { state: 'waiting' } }],
    });
    await call(page, 'show', s);
    await page.getByRole('button', { name: '更多' }).click();
    await page.getByRole('menuitem', { name: /端口转发与 SSH 代理/ }).click();
    await page.getByText('127.0.0.1:任意端口').waitFor();
    await page.getByRole('button', { name: '添加端口转发' }).click();
    const listen = page.locator('[data-field="listen"]');
    const target = page.locator('[data-field="target"]');
    await clearPosted(page);
    await listen.fill('0');
    await target.fill('localhost:22');
    await page.getByRole('button', { name: '添加', exact: true }).click();
    await page.getByText('该转发已存在。').waitFor();
    assert.equal(await listen.getAttribute('aria-invalid'), 'true');
    await listen.fill('256.1.1.1:80');
    await page.getByRole('button', { name: '添加', exact: true }).click();
    await page.getByText('监听地址应为端口，或 IP 地址:端口。').waitFor();
    await listen.fill('00080');
    await target.fill('0');
    await page.getByRole('button', { name: '添加', exact: true }).click();
    await page.getByText('目标地址应为端口（1–65535），或 IP 地址:端口。').waitFor();
    await target.fill('[::1]:2222');
    await shot(page, 'panel-forwarding');
    await page.getByRole('button', { name: '添加', exact: true }).click();
    assert.deepEqual(await posted(page), [{ type: 'add-forward', machine: M1,
      rule: { direction: 'local', protocol: 'tcp', listen: '127.0.0.1:80', target: '[::1]:2222' } }]);
    await page.getByRole('button', { name: '转发本机 SSH 代理' }).first().click();
    await waitPosted(page, (m) => m.type === 'set-ssh-agent' && m.machine === M1 && m.enabled === true);
    s.machines[0].forwards[0].state = { state: 'active', bound: '127.0.0.1:40111', connections: 2 };
    await call(page, 'show', s);
    await page.getByText('127.0.0.1:40111').waitFor();
    await page.getByText('TCP · 已生效 · 2 个连接').waitFor();

    // Long addresses are shown whole, wrapped, never cut off.
    const far = '[fd00:1234:5678:9abc:def0:1234:5678:9abc]:65535';
    s.machines[0].forwards.push({ rule: { direction: 'remote', protocol: 'udp', listen: far, target: '[::1]:2222' },
      state: { state: 'active', connections: 0 } });
    await call(page, 'show', s);
    const line = page.locator('.row.forward .name', { hasText: far });
    await line.waitFor();
    assert.equal(await line.textContent(), '机器 ' + far + ' → 本机 [::1]:2222');
    assert.ok(await line.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight + 1 &&
      e.getBoundingClientRect().right <= document.documentElement.clientWidth), 'the line is cut off');
    await page.getByText('UDP · 已生效').waitFor();
    await shot(page, 'panel-forward-rows');
  });

  await step('panel: Escape walks back and finally posts hide', async () => {
    await page.keyboard.press('Escape');
    await page.getByLabel('查找应用').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.row', { hasText: 'old-box' }).waitFor();
    await clearPosted(page);
    await page.keyboard.press('Escape');
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'hide'), { type: 'hide' });
  });

  await step('panel: a keyed list reordered keeps its nodes', async () => {
    await page.evaluate(() => { document.querySelector('.row').__mark = 'build'; });
    const s = panelState();
    s.machines = [s.machines[1], s.machines[0], s.machines[2]];
    await call(page, 'show', s);
    assert.deepEqual(await page.locator('.row .name').allTextContents(), ['design-mac', 'build-server', 'old-box']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.row')[1].__mark), 'build');
  });

  await step('panel: project search posts once, trimmed, after typing stops', async () => {
    await call(page, 'show', panelState());
    await clearPosted(page);
    await page.getByTitle('切换项目').click();
    await waitPosted(page, (m) => m.type === 'open-projects');
    const search = page.getByLabel('搜索项目');
    await search.pressSequentially(' ab ', { delay: 30 });
    await page.waitForTimeout(400);
    const searches = (await posted(page)).filter((m) => m.type === 'search-projects');
    assert.deepEqual(searches, [{ type: 'search-projects', keyword: 'ab' }]);
    const waited = await page.evaluate(() =>
      window.__postedAt[window.__posted.findIndex((m) => m.type === 'search-projects')] - window.__lastKey);
    assert.ok(waited >= 249, 'posted ' + waited + ' ms after the last key');
    await search.fill('sta');
    await page.waitForTimeout(400);
    assert.ok(await page.locator('.switcher .row', { hasText: 'Archive' }).isDisabled());
    await shot(page, 'panel-switcher');
    await page.locator('.switcher .row', { hasText: 'Staging' }).click();
    await waitPosted(page, (m) => m.type === 'choose-project' && m.id === 'p2');
  });

  await step('panel: scrolling near the end asks for more projects only while more can come', async () => {
    const items = [];
    for (let i = 0; i < 20; i++) items.push({ id: 'q' + i, name: '项目 ' + i, role: '成员', suspended: false, current: false });
    const s = panelState();
    s.projects = { ...s.projects, items: [s.projects.items[0], ...items], has_more: true };
    await call(page, 'show', s);
    await clearPosted(page);
    const scroll = page.locator('.switcher .scroll');
    await scroll.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await waitPosted(page, (m) => m.type === 'more-projects');
    await call(page, 'show', { ...s, projects: { ...s.projects, loading: true } });
    await page.locator('.switcher .loading-more').waitFor();
    await clearPosted(page);
    await scroll.evaluate((el) => { el.scrollTop = 0; });
    await scroll.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForTimeout(100);
    assert.deepEqual(await posted(page), []);
    await call(page, 'show', s);
  });

  await step('panel: switching projects plays the exit and lands in the new list', async () => {
    const s = panelState({ project: { id: 'p2', name: 'Staging' } });
    await call(page, 'show', s);
    await page.locator('.switcher.leaving').waitFor({ state: 'attached' });
    await page.locator('.switcher').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.scope .name').textContent(), 'Staging');
  });

  await step('panel: Enter while the applications are unknown waits for them', async () => {
    const s = panelState();
    s.machines[0] = machine(M1, 'build-server', { connection: { state: 'connecting' } });
    await call(page, 'show', s);
    await page.locator('.row', { hasText: 'build-server' }).click();
    await page.getByLabel('查找应用').fill('fire');
    await clearPosted(page);
    await page.keyboard.press('Enter');
    await page.getByRole('status', { name: '连接后打开第一个结果' }).waitFor();
    assert.deepEqual(await posted(page), []);
    s.machines[0] = machine(M1, 'build-server', { connection: { state: 'connected' }, applications: APPS });
    await call(page, 'show', s);
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'launch'),
      { type: 'launch', machine: M1, application: 'firefox.desktop' });
    assert.equal(await page.getByRole('status', { name: '连接后打开第一个结果' }).count(), 0);
  });

  await step('panel: a project with one machine opens it; Escape then hides', async () => {
    const s = panelState({ machines: [machine(M1, 'only-one', { connection: { state: 'connected' }, applications: [] })] });
    await call(page, 'show', s);
    await page.getByLabel('查找应用').fill('');
    await page.getByText('该机器暂无可启动的应用。').waitFor();
    assert.equal(await page.getByRole('button', { name: '所有机器' }).count(), 0);
    await page.getByLabel('查找应用').focus();
    await clearPosted(page);
    await page.keyboard.press('Escape');
    assert.deepEqual(await posted(page), [{ type: 'hide' }]);
  });

  await step('panel: signing out with the switcher open leaves no layer or place behind', async () => {
    await call(page, 'show', panelState());
    await page.getByLabel('查找应用').fill('nano');
    await page.getByTitle('切换项目').click();
    await page.locator('.switcher').waitFor();
    await call(page, 'show', { ...panelState(), account: { phase: 'signed-out' }, project: null, machines: null });
    assert.equal(await page.locator('.switcher').count(), 0);
    await call(page, 'show', panelState());
    assert.equal(await page.locator('.switcher').count(), 0);
    assert.deepEqual(await page.locator('.row .name').allTextContents(), ['build-server', 'design-mac', 'old-box']);
    await page.locator('.row', { hasText: 'build-server' }).click();
    assert.equal(await page.getByLabel('查找应用').inputValue(), '');
  });

  await step('panel: account menu quits at once', async () => {
    await clearPosted(page);
    await page.getByRole('button', { name: '账户菜单' }).click();
    await page.getByText('版本 0.1.4').waitFor();
    await shot(page, 'panel-account-menu');
    await page.getByRole('menuitem', { name: '退出 Marquen Norla' }).click();
    assert.deepEqual(await posted(page), [{ type: 'quit' }]);
    await page.keyboard.press('Escape');
    await page.locator('.menu').waitFor({ state: 'detached' });
  });

  await step('panel: a failed machine listing offers a retry and the details', async () => {
    await call(page, 'show', panelState({ machines: null,
      machines_error: { text: '无法获取机器列表，请稍后重试。', code: 'E502', report: '2026-01-01 report' } }));
    await clearPosted(page);
    await page.getByRole('button', { name: '复制详情' }).click();
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'copy'), { type: 'copy', text: '2026-01-01 report' });
    await page.getByRole('button', { name: '重试' }).click();
    await waitPosted(page, (m) => m.type === 'refresh-machines');
  });

  await step('panel: the transfer drawer counts and cancels', async () => {
    const s = panelState();
    s.transfers = [{ id: 't1', machine: 'build-server', machine_id: M1, generation: 'g1', direction: 'upload',
      phase: 'transferring', total_bytes: 4096, transferred_bytes: '1024', total_files: 2, completed_files: 1,
      current_file: 'report.pdf', bytes_per_second: 1536 }];
    await call(page, 'show', s);
    await page.getByText('1 项进行中').waitFor();
    await page.getByRole('button', { name: /文件传输/ }).click();
    await page.getByText('25%').waitFor();
    await page.getByText('1 KiB / 4 KiB · 1.5 KiB/秒').waitFor();
    await shot(page, 'panel-transfers');
    await clearPosted(page);
    await page.locator('.transfer-task').getByRole('button', { name: '取消' }).click();
    assert.deepEqual(await posted(page), [{ type: 'cancel-transfer', machine: M1, generation: 'g1', transfer: 't1' }]);
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'panel-dark');
    await page.emulateMedia({ colorScheme: 'light' });
  });
}

// ---- the island ----

async function islandTests() {
  const page = await openPage('island', { width: 576, height: 220 });
  const now = Date.now();
  const request = {
    id: 'r1', title: 'sudo 请求', command: 'apt-get install -y nginx', user: 'ada@build-server', machine: 'build-server',
    origin: 'pts/3 · 10.0.0.5', created: now - 5000, expires: now + 55000, deciding: null, error: null,
  };

  await step('island: shows the request and approves it', async () => {
    await call(page, 'show', { request, more: 1, transfers: [] });
    await page.getByText('另有 1 个待处理').waitFor();
    await page.getByText('pts/3 · 10.0.0.5').waitFor();
    assert.equal(await page.locator('code').textContent(), '$ apt-get install -y nginx');
    assert.match(await page.getByRole('button', { name: '拒绝' }).getAttribute('title'), /^\d\d:\d\d:\d\d 前未处理将自动拒绝$/);
    const size = await waitPosted(page, (m) => m.type === 'size');
    assert.ok(Number.isInteger(size.height) && size.height > 0);
    await shot(page, 'island-request');
    await clearPosted(page);
    await page.getByRole('button', { name: '同意' }).click();
    assert.deepEqual(await posted(page), [{ type: 'approve', id: 'r1' }]);
    await page.getByRole('button', { name: '暂不处理' }).click();
    await waitPosted(page, (m) => m.type === 'dismiss' && m.id === 'r1');
  });

  await step('island: texts from the machine are shown as text', async () => {
    await call(page, 'show', { request: { ...request, id: 'rx', title: PAYLOAD, command: PAYLOAD, user: PAYLOAD,
      origin: PAYLOAD, machine: PAYLOAD, error: PAYLOAD }, more: 0, transfers: [] });
    await assertInsertedAsText(page, 'request');
    assert.equal(await page.locator('code').textContent(), '$ ' + PAYLOAD);
    await call(page, 'show', { request, more: 1, transfers: [] });
  });

  await step('island: the countdown keeps running for the same request', async () => {
    const before = await page.evaluate(() => document.querySelector('.edge').getAnimations()[0].currentTime);
    await call(page, 'show', { request, more: 3, transfers: [] });
    const animations = await page.evaluate(() => document.querySelector('.edge').getAnimations().length);
    assert.equal(animations, 1);
    const after = await page.evaluate(() => document.querySelector('.edge').getAnimations()[0].currentTime);
    assert.ok(after >= before && after > 5000);
  });

  await step('island: deciding deny disables both buttons', async () => {
    await call(page, 'show', { request: { ...request, deciding: 'deny', error: '发送决定失败' }, more: 0, transfers: [] });
    assert.ok(await page.getByRole('button', { name: '拒绝' }).isDisabled());
    assert.ok(await page.getByRole('button', { name: '同意' }).isDisabled());
    assert.equal(await page.getByRole('button', { name: '拒绝' }).getAttribute('aria-busy'), 'true');
    await page.getByText('发送决定失败').waitFor();
  });

  await step('island: a request already past its expiry sends expired at once', async () => {
    await clearPosted(page);
    await call(page, 'show', { request: { ...request, id: 'r2', created: now - 90000, expires: now - 1000 }, more: 0, transfers: [] });
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'expired'), { type: 'expired', id: 'r2' });
  });

  await step('island: a request without a valid expiry has no countdown', async () => {
    await clearPosted(page);
    await call(page, 'show', { request: { ...request, id: 'r3', created: now, expires: now }, more: 0, transfers: [] });
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.querySelector('.edge').getAnimations().length), 0);
    assert.deepEqual((await posted(page)).filter((m) => m.type === 'expired'), []);
  });

  await step('island: transfers alone, with their buttons', async () => {
    const transfers = [
      { id: 't1', machine: 'build-server', machine_id: M1, generation: '7', direction: 'download', phase: 'complete',
        total_files: 0, skipped_files: 2, skipped_directories: 1 },
      { id: 't2', machine: 'build-server', machine_id: M1, generation: '7', direction: 'upload', phase: 'preparing',
        total_bytes: 0, total_files: 12, total_directories: 3 },
    ];
    await call(page, 'show', { request: { ...request, id: 'r4', created: Date.now(), expires: Date.now() + 60000 }, more: 0, transfers });
    await page.getByText('处理完成（含跳过）').first().waitFor();
    await page.getByText('12 个文件 · 3 个文件夹').waitFor();
    assert.equal(await page.locator('.transfer-task.complete progress').evaluate((p) => p.value), 10000);
    assert.equal(await page.locator('.transfer-task.preparing progress').evaluate((p) => p.hasAttribute('value')), false);
    await shot(page, 'island-transfers');
    await clearPosted(page);
    await page.getByRole('button', { name: '移除传输记录' }).click();
    assert.deepEqual(await posted(page), [{ type: 'dismiss-transfer', machine: M1, generation: '7', transfer: 't1' }]);
    await call(page, 'show', { transfers });
    assert.equal(await page.locator('.island-request').count(), 0);
  });

  await step('island: many transfers scroll within a bounded island', async () => {
    const many = Array.from({ length: 9 }, (_, i) => ({
      id: 'm' + i, machine: 'build-server', machine_id: M1, generation: '7', direction: 'download',
      phase: 'transferring', total_bytes: 1000, transferred_bytes: 100 * i, total_files: 1, completed_files: 0,
    }));
    const sizes = async () => (await posted(page)).filter((m) => m.type === 'size').map((m) => m.height);
    await clearPosted(page);
    await call(page, 'show', { request: { ...request, id: 'r5', created: Date.now(), expires: Date.now() + 60000 },
      more: 0, transfers: many });
    await page.locator('.transfer-task').nth(8).waitFor({ state: 'attached' });
    await page.waitForTimeout(100);
    const reported = await sizes();
    assert.ok(reported.length > 0 && Math.max(...reported) <= 420, 'the island grew to ' + reported);
    const list = page.locator('.island-transfers');
    assert.ok(await list.evaluate((e) => e.scrollHeight > e.clientHeight), 'the transfers do not scroll');
    const reachable = await list.evaluate((e) => {
      const last = e.querySelectorAll('.transfer-task')[8];
      e.scrollTop = e.scrollHeight;
      const a = e.getBoundingClientRect();
      const b = last.getBoundingClientRect();
      return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
    });
    assert.ok(reachable, 'the last transfer cannot be scrolled to');
    await shot(page, 'island-many-transfers');
  });

  await step('island: shared helpers', async () => {
    const texts = await page.evaluate(() => [0, -5, NaN, undefined, 1536, 1023].map(transferBytes));
    assert.deepEqual(texts, ['0 B', '0 B', '0 B', '0 B', '1.5 KiB', '1,023 B']);
    const listeners = await page.evaluate(() => {
      const host = document.createElement('div');
      let calls = 0;
      const handler = () => { calls++; };
      patch(host, h('button', { onclick: handler }));
      patch(host, h('button', { onclick: handler }));
      host.firstChild.click();
      patch(host, h('button', { onclick: undefined }));
      host.firstChild.click();
      patch(host, h('button', { onclick: handler }));
      host.firstChild.click();
      const before = host.firstChild;
      patch(host, h('span', null));
      const replaced = host.firstChild !== before;
      patch(host, ['text']);
      const text = host.firstChild.nodeType === Node.TEXT_NODE;
      return { calls, replaced, text };
    });
    assert.deepEqual(listeners, { calls: 2, replaced: true, text: true });
  });
}

// ---- the terminal ----

function b64(text) {
  return Buffer.from(text, 'utf8').toString('base64');
}
async function screenText(page) {
  return page.evaluate(() => {
    const buffer = terminal.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\n');
  });
}

async function terminalTests() {
  const page = await openPage('terminal', { width: 860, height: 560 });

  await step('terminal: reports its capacity once per change', async () => {
    const resize = await waitPosted(page, (m) => m.type === 'resize');
    assert.ok(resize.columns > 20 && resize.rows > 5 && resize.width > 0 && resize.height > 0, JSON.stringify(resize));
    await page.waitForTimeout(200);
    assert.equal((await posted(page)).filter((m) => m.type === 'resize').length, 1);
    await page.setViewportSize({ width: 700, height: 560 });
    await page.waitForTimeout(300);
    const all = (await posted(page)).filter((m) => m.type === 'resize');
    assert.equal(all.length, 2);
    assert.ok(all[1].columns < all[0].columns);
    await page.setViewportSize({ width: 860, height: 560 });
  });

  await step('terminal: the connecting line runs once and goes with the first output', async () => {
    await call(page, 'show', { phase: 'connecting', machine: 'build-server' });
    await call(page, 'show', { phase: 'connecting', machine: 'build-server' });
    await page.waitForTimeout(200);
    const text = await screenText(page);
    assert.match(text, /正在连接 build-server/);
    await shot(page, 'terminal-connecting');
    await clearPosted(page);
    await call(page, 'attached', { reset: false, replay: 0, size: { columns: 80, rows: 24 } });
    await call(page, 'show', { phase: 'connected', machine: 'build-server' });
    await call(page, 'output', b64('ada@build-server:~$ ls\r\nnotes.txt  src\r\nada@build-server:~$ '));
    await page.waitForTimeout(100);
    const after = await screenText(page);
    assert.doesNotMatch(after, /正在连接/);
    assert.match(after, /notes\.txt {2}src/);
    const applied = (await posted(page)).filter((m) => m.type === 'applied').reduce((n, m) => n + m.bytes, 0);
    assert.equal(applied, Buffer.byteLength('ada@build-server:~$ ls\r\nnotes.txt  src\r\nada@build-server:~$ '));
    assert.deepEqual(await page.evaluate(() => [terminal.cols, terminal.rows]), [80, 24]);
    await shot(page, 'terminal-connected');
  });

  await step('terminal: typed input and answers travel apart', async () => {
    await clearPosted(page);
    await page.keyboard.type('ls');
    await waitPosted(page, (m) => m.type === 'input' && m.data === 's');
    // A cursor position query inside replayed output is not answered again.
    await call(page, 'attached', { reset: true, replay: 8, size: null });
    await call(page, 'output', b64('ab\x1b[6ncd'));
    await page.waitForTimeout(100);
    assert.deepEqual((await posted(page)).filter((m) => m.type === 'answer'), []);
    await call(page, 'output', b64('\x1b[6n'));
    const answer = await waitPosted(page, (m) => m.type === 'answer');
    assert.match(answer.data, /^\x1b\[\d+;\d+R$/);
  });

  await step('terminal: a composition is committed at once', async () => {
    await clearPosted(page);
    await page.evaluate(() => {
      const ta = terminal.textarea;
      ta.focus();
      ta.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
      ta.value += '你好';
      ta.dispatchEvent(new CompositionEvent('compositionupdate', { data: '你好' }));
      ta.dispatchEvent(new CompositionEvent('compositionend', { data: '你好' }));
      // Sent before the emulator's own delayed step would have run (an
      // "applied" report of earlier output may come in between).
      return window.__posted.filter((m) => m.type === 'input');
    }).then((now) => assert.deepEqual(now, [{ type: 'input', data: '你好' }]));
    const typed = (await posted(page)).filter((m) => m.type === 'input');
    assert.deepEqual(typed, [{ type: 'input', data: '你好' }]);
    await page.waitForTimeout(50);
    assert.deepEqual((await posted(page)).filter((m) => m.type === 'input'), typed, 'sent once');
  });

  await step('terminal: copy chord without a selection reaches the program', async () => {
    await page.evaluate(() => terminal.clearSelection());
    await clearPosted(page);
    await page.keyboard.press('Control+Shift+KeyC');
    await page.waitForTimeout(50);
    assert.deepEqual((await posted(page)).filter((m) => m.type === 'copy'), []);
    await page.evaluate(() => terminal.selectAll());
    await page.keyboard.press('Control+Shift+KeyC');
    const copy = await waitPosted(page, (m) => m.type === 'copy');
    assert.ok(copy.text.length > 0);
    await page.keyboard.press('Control+Shift+KeyV');
    await waitPosted(page, (m) => m.type === 'paste');
    await clearPosted(page);
    await call(page, 'paste', 'echo hi');
    await waitPosted(page, (m) => m.type === 'input' && m.data === 'echo hi');
  });

  await step('terminal: a long paste and a long selection go in ordered pieces under the bound', async () => {
    await clearPosted(page);
    // 1 MiB of text with characters outside the basic plane cut at piece edges.
    const text = await page.evaluate(() => {
      let t = '';
      for (let i = 0; t.length < 1024 * 1024; i++) t += (i % 97 === 0 ? '\u{1F600}' : 'x') + (i % 61 === 0 ? '\n' : '');
      return t;
    });
    await call(page, 'paste', text);
    const inputs = (await posted(page)).filter((m) => m.type === 'input');
    assert.ok(inputs.length > 1);
    for (const m of inputs) assert.ok(Buffer.byteLength(JSON.stringify(m)) <= 64 * 1024);
    // The terminal's own paste sends line ends as carriage returns.
    assert.equal(inputs.map((m) => m.data).join(''), text.replace(/\n/g, '\r'));
    assert.ok(inputs.every((m) => !/^[\udc00-\udfff]/.test(m.data)), 'no piece starts inside a pair');

    await clearPosted(page);
    await page.evaluate(() => {
      terminal.reset();
      terminal.write('y'.repeat(80 * 200) + '\r\n'.repeat(100));
    });
    await page.waitForTimeout(300);
    await page.evaluate(() => terminal.selectAll());
    await page.keyboard.press('Control+Shift+KeyC');
    await waitPosted(page, (m) => m.type === 'copy' && !m.more);
    const copies = (await posted(page)).filter((m) => m.type === 'copy');
    assert.ok(copies.length > 1);
    assert.ok(copies.slice(0, -1).every((m) => m.more === true) && copies[copies.length - 1].more === false);
    const selection = await page.evaluate(() => terminal.getSelection());
    assert.equal(copies.map((m) => m.text).join(''), selection);
  });

  await step('terminal: a refusal is shown, not only logged', async () => {
    await call(page, 'notice', '粘贴的内容过大，未能粘贴。');
    await page.locator('.terminal-banner.notice', { hasText: '粘贴的内容过大，未能粘贴。' }).waitFor();
    await shot(page, 'terminal-notice');
  });

  await step('terminal: interrupted dims and shows the banner', async () => {
    await call(page, 'show', { phase: 'interrupted', machine: 'build-server' });
    await page.locator('.terminal-banner span', { hasText: '连接中断，正在重新连接' }).waitFor();
    assert.ok(await page.locator('.screen.dimmed').count() === 1);
    await shot(page, 'terminal-interrupted');
    await call(page, 'show', { phase: 'connecting', machine: 'build-server' });
    await page.locator('.terminal-banner', { hasText: '正在重新连接' }).waitFor();
    assert.doesNotMatch(await screenText(page), /正在连接 build-server/);
  });

  await step('terminal: failure panel and exit banner', async () => {
    await call(page, 'show', { phase: 'failed', machine: 'build-server',
      error: { text: '无法连接该机器，请稍后重试。', code: null, report: 'report text' } });
    await page.getByText('连接失败').waitFor();
    await shot(page, 'terminal-failed');
    await clearPosted(page);
    await page.getByRole('button', { name: '新建终端' }).click();
    await page.getByRole('button', { name: '关闭' }).click();
    assert.deepEqual(await posted(page), [{ type: 'new-terminal' }, { type: 'close' }]);
    await call(page, 'show', { phase: 'exited', machine: 'build-server' });
    await page.getByText('终端已结束').waitFor();
    await shot(page, 'terminal-exited');
  });

  await step('terminal: the title travels to the application', async () => {
    await clearPosted(page);
    await call(page, 'output', b64('\x1b]0;vim notes.txt\x07'));
    assert.deepEqual(await waitPosted(page, (m) => m.type === 'title'), { type: 'title', title: 'vim notes.txt' });
  });
}

try {
  if (pageName === 'panel') await panelTests();
  else if (pageName === 'island') await islandTests();
  else if (pageName === 'terminal') await terminalTests();
  else throw new Error('unknown page ' + pageName);
} catch (e) {
  failed = true;
  console.log('FAIL ' + (e && e.stack ? e.stack : e));
} finally {
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}
for (const p of problems) console.log('PAGE PROBLEM ' + p);
process.exit(failed || problems.length > 0 ? 1 : 0);

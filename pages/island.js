'use strict';
// The island: the oldest privilege request not put away, with deny, approve
// and its countdown, and the running file transfers below it.

let state = null;
let countdownId = null;
let countdown = null;

function expiryText(ms) {
  return new Date(ms).toLocaleTimeString('zh-CN', { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function requestSection(request, more) {
  const deciding = request.deciding;
  const busy = deciding === 'approve' || deciding === 'deny';
  return h('section', { key: 'request', class: 'surface island-request', 'aria-label': request.machine + ' 上的' + request.title },
    h('div', { class: 'island-head' },
      h('div', { key: 'countdown:' + request.id, class: 'countdown' },
        button('拒绝', () => send({ type: 'deny', id: request.id }), {
          kind: 'ghost', size: 'sm', tone: 'error', busy: deciding === 'deny', disabled: busy,
          title: expiryText(request.expires) + ' 前未处理将自动拒绝',
        }),
        h('svg', { class: 'countdown-outline', 'aria-hidden': 'true' },
          h('rect', { class: 'track', pathLength: 1 }),
          h('rect', { class: 'edge', pathLength: 1 }))),
      h('h1', { class: 'island-title' }, request.title),
      h('div', { class: 'island-approve' },
        button('同意', () => send({ type: 'approve', id: request.id }), {
          kind: 'outline', size: 'sm', tone: 'success', busy: deciding === 'approve', disabled: busy,
        }))),
    h('pre', { class: 'island-command' },
      h('code', null, h('span', { class: 'prompt', 'aria-hidden': 'true' }, '$ '), request.command)),
    h('div', { class: 'island-foot' },
      h('span', { class: 'island-more' }, more > 0 ? '另有 ' + more + ' 个待处理' : ''),
      h('span', { class: 'island-who' },
        h('span', { class: 'island-user mono' }, request.user),
        request.origin ? h('span', { class: 'island-origin' }, request.origin) : null),
      h('span', { class: 'island-dismiss' },
        iconButton('x', '暂不处理', () => send({ type: 'dismiss', id: request.id }), { size: 'xs' }))),
    request.error ? h('div', { class: 'island-error', role: 'alert' }, request.error) : null);
}

function startCountdown(request) {
  const edge = document.querySelector('.countdown .edge');
  if (!edge || !(request.expires > request.created)) return null;
  const box = edge.getBBox();
  const radius = parseFloat(getComputedStyle(edge).rx) || 0;
  const length = edge.getTotalLength();
  const noon = length > 0 ? (box.width / 2 - radius) / length : 0;
  const animation = edge.animate([
    { strokeDasharray: '1 0', strokeDashoffset: -noon },
    { strokeDasharray: '0 1', strokeDashoffset: -noon - 1 },
  ], { duration: request.expires - request.created, fill: 'forwards' });
  animation.currentTime = Date.now() - request.created;
  const id = request.id;
  animation.onfinish = () => send({ type: 'expired', id });
  return animation;
}

function render() {
  const request = state && state.request;
  const transfers = (state && state.transfers) || [];
  patch(document.body, h('div', { class: 'island-stack', ref: reportHeight },
    request ? requestSection(request, state.more || 0) : null,
    transfers.length > 0 ? h('section', { key: 'transfers', class: 'surface island-transfers' }, transferList(transfers)) : null));
  const id = request ? request.id : null;
  if (id !== countdownId) {
    if (countdown) {
      countdown.onfinish = null;
      countdown.cancel();
    }
    countdown = null;
    countdownId = id;
    if (request) countdown = startCountdown(request);
  }
}

window.marquen = {
  show(next) {
    state = next;
    render();
  },
  icons() {},
};

render();
send({ type: 'ready' });

// Lists the streams the service worker noticed; "Download" sends one to Mivo.
'use strict';

const list = document.getElementById('streams');
const status = document.getElementById('status');
const empty = document.getElementById('empty');
const sentJobs = new Map(); // stream key -> job id

function stateText(job) {
  if (!job) return '';
  if (job.state === 'received') return 'Added to Mivo';
  if (job.state === 'sent') return 'Waiting for Mivo…';
  return `Not added: ${job.state}`;
}

function render(answer) {
  if (answer.connected) status.textContent = 'Connected to Mivo';
  else if (answer.secretMissing) status.textContent = 'Not linked to Mivo yet: in Mivo, open Settings and choose Set Up Extension';
  else status.textContent = 'Mivo is not running';
  list.replaceChildren();
  empty.hidden = answer.streams.length > 0;
  for (const stream of answer.streams) {
    const item = document.createElement('li');
    const info = document.createElement('div');
    info.className = 'info';
    const title = document.createElement('div');
    title.className = 'title';
    title.textContent = `${stream.kind.toUpperCase()} · ${stream.title || 'Untitled tab'}`;
    const url = document.createElement('div');
    url.className = 'url';
    url.textContent = stream.url.split('?')[0];
    const state = document.createElement('div');
    state.className = 'state';
    state.textContent = stateText(answer.jobs[sentJobs.get(stream.key)]);
    info.append(title, url, state);
    const button = document.createElement('button');
    button.textContent = 'Download';
    button.disabled = !answer.connected;
    button.addEventListener('click', async () => {
      const sent = await chrome.runtime.sendMessage({ cmd: 'download', key: stream.key });
      if (sent && sent.jobId) sentJobs.set(stream.key, sent.jobId);
      refresh();
    });
    item.append(info, button);
    list.append(item);
  }
}

async function refresh() {
  render(await chrome.runtime.sendMessage({ cmd: 'list' }));
}

refresh();
setInterval(refresh, 1000);

// The live page: the table follows the server's event stream; the charts show the
// chosen device's readings over the chosen range, fetched downsampled.
'use strict';
(() => {
  const tbody = document.querySelector('#devices tbody');
  const summary = document.getElementById('summary');
  const deviceChoice = document.getElementById('device');
  const spanChoice = document.getElementById('span');
  const plots = document.getElementById('plots');
  const rows = new Map();  // row id -> { tr, cells, data }
  let now = 0;             // the scan's clock when the latest message was made, in seconds since the Unix epoch
  let mode = 'sensor';

  const statusText = (r) => (r.status === 1 ? 'present' : r.status === 2 ? 'lost' : '-');
  // Whole seconds: with a thousand rows, a text that changed ten times a second would
  // keep the browser laying the table out.
  const ago = (heard) => (heard === null ? '-' : `${Math.max(0, Math.floor(now - heard))} s ago`);

  // Sets only what changed: an unchanged text left alone costs the browser nothing.
  function set(cell, text) {
    if (cell.textContent !== text) cell.textContent = text;
  }

  function show(entry, r) {
    entry.data = r;
    const [key, uniqueId, temperature, humidity, battery, rssi, status] = entry.cells;
    set(key, r.key);
    set(uniqueId, r.uniqueId || '-');
    set(temperature, r.temperature || '-');
    set(humidity, r.humidity || '-');
    set(battery, String(r.battery));
    set(rssi, String(r.rssi));
    set(status, r.emergency >= 1 ? `${statusText(r)} · EMERGENCY` : statusText(r));
    entry.tr.classList.toggle('emergency', r.emergency >= 1);
    entry.tr.classList.toggle('lost', r.status === 2);
  }

  function add(r, into) {
    const tr = document.createElement('tr');
    const cells = [];
    for (let i = 0; i < 8; i++) cells.push(tr.appendChild(document.createElement('td')));
    // Seconds from the advertisement to the row in the page: on the scan's clock until
    // the message was made, on the page's since it arrived.
    tr.dataset.shownAfter = String(now - r.heard + (Date.now() - messageArrived) / 1000);
    const entry = { tr, cells, data: r };
    rows.set(r.id, entry);
    into.appendChild(tr);
    return entry;
  }

  let messageArrived = 0;  // when the message being applied arrived, on the page's clock (ms)

  function apply(message) {
    now = message.now;
    mode = message.mode;
    document.getElementById('title').textContent = message.title;
    const added = document.createDocumentFragment();
    for (const r of message.rows) show(rows.get(r.id) || add(r, added), r);
    tbody.appendChild(added);
    finished = message.finished;
    for (const r of message.rows) showHeard(rows.get(r.id));
    for (const r of message.readings || []) showReading(r);
    document.body.dataset.readings = String(readings.size);
    if (document.body.dataset.rows === undefined) tick();
    document.body.dataset.rows = String(rows.size);
  }

  // The senders of open formats (ovt serve --formats), below the records.
  const readingsBody = document.querySelector('#readings tbody');
  const readings = new Map();  // id -> { tr, cells, data }
  function showReading(r) {
    let entry = readings.get(r.id);
    if (!entry) {
      const tr = document.createElement('tr');
      const cells = [];
      for (let i = 0; i < 6; i++) cells.push(tr.appendChild(document.createElement('td')));
      entry = { tr, cells, data: r };
      readings.set(r.id, entry);
      readingsBody.appendChild(tr);
      document.getElementById('formats').hidden = false;
    }
    entry.data = r;
    const [address, format, reading, rssi, distance] = entry.cells;
    set(address, r.address);
    set(format, r.format);
    set(reading, r.reading || '-');
    set(rssi, String(r.rssi));
    set(distance, r.distance || '-');
    showHeard(entry, 5);
  }

  function showHeard(entry, column = 7) {
    const text = ago(entry.data.heard);
    if (entry.heard !== text) entry.cells[column].textContent = entry.heard = text;
  }

  // Once a second: the "last heard" of every row and the counts.
  let finished = false;
  const tick = () => {
    let present = 0;
    for (const entry of rows.values()) {
      present += entry.data.status === 1;
      showHeard(entry);
    }
    for (const entry of readings.values()) showHeard(entry, 5);
    summary.textContent = `${rows.size} known, ${present} present${finished ? ' · scan finished' : ''}`;
  };
  setInterval(tick, 1000);

  const events = new EventSource('api/events');
  events.onmessage = (event) => {
    messageArrived = Date.now();
    apply(JSON.parse(event.data));
  };
  events.onerror = () => { summary.textContent = 'disconnected; retrying…'; };

  async function fetchJson(url) {
    const response = await fetch(url, { cache: 'no-store' });
    if (!response.ok) throw new Error(`${url}: ${response.status}`);
    return response.json();
  }

  async function refreshDevices() {
    const devices = await fetchJson('api/devices');
    const known = new Set(Array.from(deviceChoice.options, (o) => o.value));
    for (const device of devices) {
      if (known.has(device.key)) continue;
      const option = document.createElement('option');
      option.value = device.key;
      option.textContent = device.uniqueId ? `${device.key} (${device.uniqueId})` : device.key;
      deviceChoice.appendChild(option);
    }
    if (deviceChoice.value === '' && deviceChoice.options.length > 0) deviceChoice.selectedIndex = 0;
  }

  // A range dragged out on a chart, until a span is chosen again or a double-click.
  let chosen = null;
  const chosenOption = document.createElement('option');
  chosenOption.value = 'chosen';
  chosenOption.textContent = 'as dragged (double-click: whole log)';
  function choose(from, to) {
    chosen = from === null ? null : [from, to];
    if (chosen) {
      spanChoice.appendChild(chosenOption);
      spanChoice.value = 'chosen';
    } else {
      chosenOption.remove();
      spanChoice.value = 'all';
    }
    refreshPlots().catch(showError);
  }
  spanChoice.addEventListener('change', () => {
    if (spanChoice.value !== 'chosen') {
      chosen = null;
      chosenOption.remove();
    }
  });

  let drawing = false;
  let again = false;  // asked for while drawing: draw once more after
  async function refreshPlots() {
    if (deviceChoice.value === '') return;
    if (drawing) {
      again = true;
      return;
    }
    drawing = true;
    try {
      const width = Math.max(300, Math.floor(plots.clientWidth || 800));
      let url = `api/series?key=${encodeURIComponent(deviceChoice.value)}&width=${width}`;
      const range = chosen || (spanChoice.value === 'all' ? null : [now - Number(spanChoice.value), now]);
      if (range) url += `&from=${range[0]}&to=${range[1]}`;
      const series = await fetchJson(url);
      OvtPlots.draw(plots, series, width, { range, onRange: choose });
      document.getElementById('rows').textContent = `${series.rows} readings in range`;
    } finally {
      drawing = false;
      if (again) {
        again = false;
        refreshPlots().catch(showError);
      }
    }
  }

  function showError(error) {
    document.getElementById('rows').textContent = String(error.message);
  }

  async function refresh() {
    try {
      await refreshDevices();
      await refreshPlots();
    } catch (error) {
      showError(error);
    }
  }
  deviceChoice.addEventListener('change', refreshPlots);
  spanChoice.addEventListener('change', refreshPlots);
  refresh();
  setInterval(refresh, 2000);  // the live readings appended to the charts
})();

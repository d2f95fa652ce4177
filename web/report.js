// SPDX-License-Identifier: Apache-2.0
// The report: each metric in one chart with every device of the log overlaid, a legend
// under it, and a table of each device's lowest, mean and highest reading of each metric,
// all from the data in the file itself. Text from outside goes in as textContent only.
'use strict';
(() => {
  const log = JSON.parse(document.getElementById('ovt-log').textContent);
  const main = document.getElementById('plots');
  const readings = log.devices.reduce((n, series) => n + series.rows, 0);
  const width = Math.max(300, Math.min(1400, main.clientWidth || 900));
  const charts = document.createElement('div');
  main.appendChild(charts);
  OvtPlots.drawOverlay(charts, log.devices, width);

  const metrics = ['temperature', 'humidity', 'battery', 'rssi'];
  const table = document.createElement('table');
  table.className = 'summary';
  const head = table.createTHead().insertRow();
  for (const name of ['Device', ...metrics.map((m) => `${m} min / mean / max`)]) {
    const cell = document.createElement('th');
    cell.textContent = name;
    head.appendChild(cell);
  }
  const body = table.createTBody();
  const number = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(2));
  for (const series of log.devices) {
    const row = body.insertRow();
    row.dataset.key = series.key;
    row.insertCell().textContent = OvtPlots.deviceLabel(series);
    for (const metric of metrics) {
      const stats = series.stats[metric];
      row.insertCell().textContent = stats ? stats.map(number).join(' / ') : '-';
    }
  }
  main.appendChild(table);
  document.getElementById('summary').textContent =
    `${log.devices.length} devices, ${readings} readings`;
  document.body.dataset.ready = '1';
})();

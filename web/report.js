// SPDX-License-Identifier: Apache-2.0
// The report: every device of the log with its charts, from the data in the file itself.
'use strict';
(() => {
  const log = JSON.parse(document.getElementById('ovt-log').textContent);
  const main = document.getElementById('plots');
  let readings = 0;
  for (const series of log.devices) {
    readings += series.rows;
    const section = document.createElement('section');
    section.className = 'device';
    section.dataset.key = series.key;
    const title = document.createElement('h2');
    title.textContent = series.uniqueId ? `${series.key} (${series.uniqueId})` : series.key;
    const charts = document.createElement('div');
    section.append(title, charts);
    main.appendChild(section);
    // The file holds each series downsampled over its whole range: a dragged range
    // shows those points closer.
    const width = Math.max(300, Math.min(1000, main.clientWidth || 900));
    const onRange = (from, to) => OvtPlots.draw(charts, series, width, { range: from === null ? null : [from, to], onRange });
    onRange(null);
  }
  document.getElementById('summary').textContent =
    `${log.devices.length} devices, ${readings} readings`;
  document.body.dataset.ready = '1';
})();

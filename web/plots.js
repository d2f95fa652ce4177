// SPDX-License-Identifier: Apache-2.0
// Draws a device's downsampled series as one small uPlot chart per metric. Shared by
// the live page and the report. Text from outside goes in as textContent only.
'use strict';
const OvtPlots = (() => {
  const metrics = [
    { name: 'temperature', label: 'Temperature (°C)', stroke: '#c0392b' },
    { name: 'humidity', label: 'Humidity (%)', stroke: '#2471a3' },
    { name: 'battery', label: 'Battery (%)', stroke: '#1e8449' },
    { name: 'rssi', label: 'RSSI (dBm)', stroke: '#7d3c98' },
  ];

  // Replaces what `container` shows with the charts of `series` (as /api/series gives
  // it), `width` pixels wide, over `view.range` (default: the series' own). Metrics
  // without points (an iBeacon's readings) are left out. A range dragged out on a chart
  // goes to `view.onRange(from, to)`, a double-click to `view.onRange(null)`.
  function draw(container, series, width, view = {}) {
    for (const chart of container.ovtCharts || []) chart.destroy();
    container.ovtCharts = [];
    container.replaceChildren();
    const [from, to] = view.range || [series.from, series.to];
    const range = from < to ? [from, to] : [from - 1, to + 1];
    const chosen = (u) => {
      if (view.onRange && u.select.width > 2) {
        view.onRange(u.posToVal(u.select.left, 'x'), u.posToVal(u.select.left + u.select.width, 'x'));
      }
    };
    for (const metric of metrics) {
      const [times, values] = series.metrics[metric.name];
      if (times.length === 0) continue;
      const box = document.createElement('div');
      box.className = 'plot';
      box.dataset.metric = metric.name;
      box.dataset.points = String(times.length);
      const title = document.createElement('h3');
      title.textContent = metric.label;
      box.appendChild(title);
      container.appendChild(box);
      container.ovtCharts.push(new uPlot({
        width,
        height: 150,
        legend: { show: false },
        cursor: { drag: { x: true, y: false, setScale: false } },
        hooks: { setSelect: [chosen] },
        scales: { x: { time: true, range: () => range } },
        series: [{}, { label: metric.label, stroke: metric.stroke, width: 1.5, points: { show: times.length < 60 } }],
      }, [times, values], box));
    }
    container.ondblclick = () => view.onRange && view.onRange(null);
    container.dataset.rows = String(series.rows);
  }

  // Replaces what `container` shows with one chart per metric, `width` pixels wide, in
  // which every series of `devices` (as /api/series gives them) is a line of its own
  // colour, and a legend of their keys under it. Labels go in as textContent.
  const palette = ['#c0392b', '#2471a3', '#1e8449', '#7d3c98', '#d68910', '#17a589', '#884ea0', '#5d6d7e',
    '#cb4335', '#2e86c1', '#229954', '#af601a'];
  function deviceLabel(series) {
    return series.uniqueId ? `${series.key} (${series.uniqueId})` : series.key;
  }
  function drawOverlay(container, devices, width) {
    container.replaceChildren();
    for (const metric of metrics) {
      const shown = devices.filter((d) => d.metrics[metric.name][0].length > 0);
      if (shown.length === 0) continue;
      const box = document.createElement('div');
      box.className = 'plot';
      box.dataset.metric = metric.name;
      box.dataset.points = String(shown.reduce((n, d) => n + d.metrics[metric.name][0].length, 0));
      const title = document.createElement('h3');
      title.textContent = metric.label;
      box.appendChild(title);
      container.appendChild(box);
      const data = uPlot.join(shown.map((d) => d.metrics[metric.name]));
      new uPlot({
        width,
        height: 220,
        legend: { show: false },
        scales: { x: { time: true } },
        series: [{}, ...shown.map((d, i) => ({
          label: deviceLabel(d), stroke: palette[i % palette.length], width: 1.5, spanGaps: true,
          points: { show: d.metrics[metric.name][0].length < 60 },
        }))],
      }, data, box);
      const legend = document.createElement('ul');
      legend.className = 'legend';
      shown.forEach((d, i) => {
        const item = document.createElement('li');
        const swatch = document.createElement('span');
        swatch.className = 'swatch';
        swatch.style.background = palette[i % palette.length];
        item.append(swatch, document.createTextNode(deviceLabel(d)));
        legend.appendChild(item);
      });
      box.appendChild(legend);
    }
  }

  return { draw, drawOverlay, deviceLabel };
})();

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

  return { draw };
})();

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
  // it), `width` pixels wide. Metrics without points (an iBeacon's readings) are left out.
  function draw(container, series, width) {
    for (const chart of container.ovtCharts || []) chart.destroy();
    container.ovtCharts = [];
    container.replaceChildren();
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
      const range = series.from < series.to ? [series.from, series.to] : [series.from - 1, series.to + 1];
      container.ovtCharts.push(new uPlot({
        width,
        height: 150,
        legend: { show: false },
        scales: { x: { time: true, range: () => range } },
        series: [{}, { label: metric.label, stroke: metric.stroke, width: 1.5, points: { show: times.length < 60 } }],
      }, [times, values], box));
    }
    container.dataset.rows = String(series.rows);
  }

  return { draw };
})();

// A scrolling plot over car time: the distance reading (left scale, mm) and the two duties
// (right scale, %), the last `span` seconds of car time.
export class Plot {
  constructor(canvas, span = 20) {
    this.canvas = canvas;
    this.span = span;
    this.points = [];
  }

  add(t, distance, dutyA, dutyB) {
    const last = this.points[this.points.length - 1];
    if (last && t < last.t) this.points = [];  // time went back: a new run
    if (last && t === last.t) return;
    this.points.push({ t, distance, dutyA, dutyB });
    while (this.points.length && this.points[0].t < t - this.span) this.points.shift();
  }

  draw() {
    const c = this.canvas, dpr = window.devicePixelRatio || 1;
    const w = c.clientWidth, h = c.clientHeight;
    if (c.width !== w * dpr || c.height !== h * dpr) { c.width = w * dpr; c.height = h * dpr; }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const left = 48, right = 40, top = 8, bottom = 22;
    const pw = w - left - right, ph = h - top - bottom;
    const end = this.points.length ? this.points[this.points.length - 1].t : 0;
    const start = end - this.span;
    const maxD = Math.max(500, ...this.points.map(p => p.distance ?? 0));
    g.strokeStyle = "#e3e6eb"; g.fillStyle = "#6b7380"; g.font = "11px system-ui"; g.lineWidth = 1;
    for (let i = 0; i <= 4; i++) {
      const y = top + ph * i / 4;
      g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
      g.textAlign = "right"; g.fillText(String(Math.round(maxD * (1 - i / 4))), left - 4, y + 4);
      g.textAlign = "left"; g.fillText(`${100 - 25 * i}`, left + pw + 4, y + 4);
    }
    g.textAlign = "center";
    for (let s = Math.ceil(start); s <= end; s += Math.max(1, Math.round(this.span / 10))) {
      const x = left + pw * (s - start) / this.span;
      g.fillText(`${s} s`, x, h - 6);
    }
    const line = (key, scale, colour, dash = []) => {
      g.strokeStyle = colour; g.lineWidth = 1.8; g.setLineDash(dash); g.beginPath();
      let pen = false;
      for (const p of this.points) {
        const v = p[key];
        if (v == null) { pen = false; continue; }
        const x = left + pw * (p.t - start) / this.span, y = top + ph * (1 - Math.min(v / scale, 1));
        pen ? g.lineTo(x, y) : g.moveTo(x, y);
        pen = true;
      }
      g.stroke();
    };
    line("distance", maxD, "#2f6fdd");
    line("dutyA", 1, "#1f9d55");
    line("dutyB", 1, "#d9822b", [5, 3]);
    g.setLineDash([]);
  }
}

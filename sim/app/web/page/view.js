// The car seen from above, in SVG: body, the two wheels coloured by their motor's direction
// with a bar for the duty, the light, the ultrasonic module with its distance, the servos.
const NS = "http://www.w3.org/2000/svg";
const COLOURS = { forward: "#1f9d55", backward: "#d9822b", braking: "#c0392b", stopped: "#8a929e" };

function el(parent, name, attrs = {}) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  parent.appendChild(e);
  return e;
}

export class CarView {
  constructor(svg) {
    this.svg = svg;
    const g = el(svg, "g");
    this.ray = el(g, "rect", { x: -8, y: -60, width: 16, height: 0, fill: "#2f6fdd22" });
    this.rayText = el(g, "text", { x: 0, y: -150, "text-anchor": "middle", "font-size": 12, fill: "#2f6fdd" });
    this.beam = el(g, "path", { d: "M -22 -62 L -8 -62 L -8 -72 L -22 -72 Z M 8 -62 L 22 -62 L 22 -72 L 8 -72 Z", fill: "#888" });
    el(g, "rect", { x: -45, y: -60, width: 90, height: 130, rx: 14, fill: "#e7ebf1", stroke: "#8a929e" });
    this.light = el(g, "circle", { cx: 0, cy: -48, r: 7, fill: "#ddd", stroke: "#999" });
    this.wheels = [];
    // Motor A turns the right wheel, motor B the left one.
    for (const [i, x] of [[0, 58], [1, -58]]) {
      const w = el(g, "rect", { x: x - 9, y: -5, width: 18, height: 44, rx: 4, fill: COLOURS.stopped });
      const bar = el(g, "rect", { x: x - 3, y: 39, width: 6, height: 0, fill: "#fff" });
      const label = el(g, "text", { x, y: 58, "text-anchor": "middle", "font-size": 11, fill: "#1d2430" });
      const arrow = el(g, "path", { d: "", fill: "#fff" });
      this.wheels.push({ w, bar, label, arrow, x });
      el(g, "text", { x, y: -12, "text-anchor": "middle", "font-size": 11, fill: "#6b7380" }).textContent = i ? "B" : "A";
    }
    this.servoMarks = [];
    const spots = [[-28, -22], [-10, -22], [10, -22], [28, -22], [-18, 0], [18, 0]];
    for (const [x, y] of spots) {
      const c = el(g, "circle", { cx: x, cy: y, r: 7, fill: "#fff", stroke: "#6b7380" });
      const hand = el(g, "line", { x1: x, y1: y, x2: x, y2: y - 7, stroke: "#2f6fdd", "stroke-width": 2 });
      this.servoMarks.push({ c, hand, x, y });
    }
  }

  update(s) {
    const d = s.distance_mm;
    const len = d == null ? 0 : Math.min(d, 1000) * 0.09;
    this.ray.setAttribute("y", -72 - len);
    this.ray.setAttribute("height", len);
    this.rayText.textContent = d == null ? "nothing in range" : `${Math.round(d)} mm`;
    this.rayText.setAttribute("y", -78 - len);
    this.light.setAttribute("fill", s.light ? "#ffd84a" : "#ddd");
    s.motors.forEach((m, i) => {
      const w = this.wheels[i];
      w.w.setAttribute("fill", COLOURS[m.state] ?? "#999");
      const h = 38 * m.duty;
      w.bar.setAttribute("y", 36 - h);
      w.bar.setAttribute("height", h);
      w.label.textContent = `${Math.round(m.duty * 100)}%`;
      const x = w.x;
      w.arrow.setAttribute("d", m.state === "forward" ? `M ${x - 6} 8 L ${x + 6} 8 L ${x} 0 Z`
        : m.state === "backward" ? `M ${x - 6} 0 L ${x + 6} 0 L ${x} 8 Z` : "");
    });
    s.servos.forEach((sv, i) => {
      const m = this.servoMarks[i];
      const a = ((sv.angle ?? 90) - 90) * Math.PI / 180;
      m.hand.setAttribute("x2", m.x + 7 * Math.sin(a));
      m.hand.setAttribute("y2", m.y - 7 * Math.cos(a));
      m.hand.setAttribute("visibility", sv.angle == null ? "hidden" : "visible");
    });
  }
}

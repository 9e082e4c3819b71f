// The world from above, in SVG: the floor, the lines and track bands painted on it, the
// obstacles, the path so far with the run's marks, and the car at its pose. World
// coordinates throughout (millimetres, x east, y north): one flip of the y axis puts north
// up, and the viewBox scales the floor to fit.
const NS = "http://www.w3.org/2000/svg";
const SHADE = { light: "#f1ede4", dark: "#30343b" };
const OBSTACLE = { box: "#a47a4f", circle: "#7d8793", wall: "#5b6470" };
const MOTOR = { forward: "#1f9d55", backward: "#d9822b", braking: "#c0392b", stopped: "#8a929e" };

function el(parent, name, attrs = {}) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  parent.appendChild(e);
  return e;
}
const pts = (list) => list.map(([x, y]) => `${x},${y}`).join(" ");

export class WorldView {
  constructor(svg, world) {
    this.svg = svg;
    this.world = world;
    this.path = [];       // the trail as the server keeps it
    this.epoch = null;
    this.fetching = false;
    const W = world.width, H = world.height, m = Math.max(W, H) * 0.02;
    svg.setAttribute("viewBox", `${-m} ${-m} ${W + 2 * m} ${H + 2 * m}`);
    svg.replaceChildren();
    // Text stays upright in its own, unflipped group; positions there are (x, H - y).
    const g = el(svg, "g", { transform: `translate(0 ${H}) scale(1 -1)` });
    this.labels = el(svg, "g", { "font-size": Math.max(W, H) / 60, fill: "#1d2430", "text-anchor": "middle" });
    el(g, "rect", { x: 0, y: 0, width: W, height: H, fill: SHADE[world.floor] ?? SHADE.light, stroke: "#b9bfc8",
      "stroke-width": 2, "vector-effect": "non-scaling-stroke", id: "world-floor" });
    for (const b of world.bands) {
      el(g, b.closed ? "polygon" : "polyline", { points: pts(b.points), fill: "none",
        stroke: SHADE[b.shade] ?? SHADE.dark, "stroke-width": b.width, "stroke-linejoin": "round",
        "stroke-linecap": "butt", class: `band ${b.kind}` });
    }
    for (const o of world.obstacles) {
      const attrs = { fill: OBSTACLE[o.kind] ?? "#777", class: `obstacle ${o.kind}`, "data-name": o.name };
      if (o.kind === "circle") el(g, "circle", { cx: o.centre[0], cy: o.centre[1], r: o.radius, ...attrs });
      else for (const q of o.parts) el(g, "polygon", { points: pts(q), ...attrs });
      if (o.kind !== "wall") {
        const t = el(this.labels, "text", { x: o.centre[0], y: H - o.centre[1], "dominant-baseline": "middle",
          fill: "#fff" });
        t.textContent = o.name;
      }
    }
    this.trail = el(g, "polyline", { points: "", fill: "none", stroke: "#2f6fdd", "stroke-width": 2.5,
      "vector-effect": "non-scaling-stroke", "stroke-linejoin": "round", id: "world-path" });
    this.marks = el(g, "g");
    this.cone = el(g, "path", { fill: "#2f6fdd22", stroke: "#2f6fdd66", "stroke-width": 1,
      "vector-effect": "non-scaling-stroke" });
    this.car = this.drawCar(el(g, "g", { id: "world-car" }), world.body);
    this.seen = el(this.labels, "text", { "font-size": Math.max(W, H) / 70, fill: "#2f6fdd" });
  }

  drawCar(g, b) {
    el(g, "rect", { x: -b.rear, y: -b.width / 2, width: b.front + b.rear, height: b.width, rx: 12,
      fill: "#e7ebf1", stroke: "#1d2430", "stroke-width": 1.5, "vector-effect": "non-scaling-stroke" });
    el(g, "path", { d: `M ${b.front - 4} 0 L ${b.front - 30} 22 L ${b.front - 30} -22 Z`, fill: "#1d2430" });
    const wheels = [];
    // Motor A turns the right wheel (y < 0 in the car's frame), motor B the left one.
    for (const side of [-1, 1]) {
      wheels.push(el(g, "rect", { x: -b.wheel_radius, y: side * b.wheel_track / 2 - 9, width: 2 * b.wheel_radius,
        height: 18, rx: 4, fill: MOTOR.stopped }));
    }
    const sensors = [...b.line, ...b.track].map(([x, y]) => el(g, "circle", { cx: x, cy: y, r: 5, fill: "#fff",
      stroke: "#1d2430", "stroke-width": 1, "vector-effect": "non-scaling-stroke" }));
    return { g, wheels, sensors };
  }

  // The trail as the snapshot extends it; a gap or a thinned trail is fetched whole.
  async syncPath(p) {
    if (!p || this.fetching) return;
    if (p.epoch === this.epoch && p.from <= this.path.length) {
      this.path.push(...p.points.slice(this.path.length - p.from));
      return;
    }
    this.fetching = true;
    try {
      const r = await (await fetch("/path")).json();
      this.epoch = r.epoch;
      this.path = r.points;
    } catch { /* the next snapshot tries again */ }
    this.fetching = false;
  }

  update(s) {
    if (!s.pose) return;
    this.syncPath(s.path);
    const { x, y, heading } = s.pose;
    const H = this.world.height, b = this.world.body;
    this.trail.setAttribute("points", pts([...this.path, [x, y]]));
    this.car.g.setAttribute("transform", `translate(${x} ${y}) rotate(${heading})`);
    // Wheel 0 is motor A's, the right one.
    s.motors.forEach((m, i) => this.car.wheels[i].setAttribute("fill", MOTOR[m.state] ?? "#999"));
    [...s.line, ...s.track].forEach((v, i) => this.car.sensors[i].setAttribute("fill", v === "1" ? "#1d2430" : "#fff"));
    // The ultrasonic module's cone out to what it reads.
    const d = s.distance_mm;
    if (d != null) {
      const a = (b.ultrasonic_half_angle * Math.PI) / 180, h = (heading * Math.PI) / 180;
      const ux = x + b.ultrasonic[0] * Math.cos(h), uy = y + b.ultrasonic[0] * Math.sin(h);
      const p1 = [ux + d * Math.cos(h + a), uy + d * Math.sin(h + a)];
      const p2 = [ux + d * Math.cos(h - a), uy + d * Math.sin(h - a)];
      this.cone.setAttribute("d", `M ${ux} ${uy} L ${p1[0]} ${p1[1]} A ${d} ${d} 0 0 0 ${p2[0]} ${p2[1]} Z`);
      const lx = ux + (d + 40) * Math.cos(h), ly = uy + (d + 40) * Math.sin(h);
      this.seen.setAttribute("x", lx);
      this.seen.setAttribute("y", H - ly);
      this.seen.textContent = `${Math.round(d)} mm`;
    } else {
      this.cone.setAttribute("d", "");
      this.seen.textContent = "";
    }
    // Marks: mode changes green, collisions and leaving the floor red.
    if (s.marks.length !== this.marks.childElementCount || (s.marks.at(-1)?.t ?? 0) !== this.lastMark) {
      this.lastMark = s.marks.at(-1)?.t ?? 0;
      this.marks.replaceChildren();
      const r = Math.max(this.world.width, this.world.height) / 150;
      for (const mk of s.marks) {
        const c = mk.kind === "mode" ? "#1f9d55" : mk.kind === "note" ? "#6b7380" : "#c0392b";
        const m = el(this.marks, "circle", { cx: mk.x, cy: mk.y, r, fill: c, class: `mark ${mk.kind}` });
        el(m, "title").textContent = `${mk.t.toFixed(3)} s: ${mk.what}`;
      }
    }
  }
}

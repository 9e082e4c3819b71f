/*
 * Turns YAML text into a finished World and finds world files by name. load_world reads a file and
 * passes its text to parse_world, which walks the YAML tree through a Reader; the Reader either
 * returns a checked value or throws a WorldError that carries the origin. Bands and obstacles are
 * built first, and World::finish runs last because it derives data from them. find_world only
 * resolves a name to a path, so its result still has to go through load_world.
 */
#include "world/world_file.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

namespace sim::world {

namespace {

// Checked access to YAML nodes. It holds only the origin used in messages, so one instance serves
// a whole parse. Run keys() on a node before looking up its keys, since that proves it is a
// mapping.
class Reader {
public:
    explicit Reader(std::string origin) : origin_(std::move(origin)) {}

    // YAML marks count lines from 0, hence the + 1; a negative line means the node has no
    // position, and only the origin is named. Being noreturn, it can end functions that must
    // return a value.
    [[noreturn]] void fail(const YAML::Node& n, const std::string& what) const {
        const YAML::Mark m = n.Mark();
        if (m.line >= 0) throw WorldError(origin_ + ":" + std::to_string(m.line + 1) + ": " + what);
        throw WorldError(origin_ + ": " + what);
    }

    // A mapping whose keys are all among `allowed`.
    void keys(const YAML::Node& n, const std::string& what, std::initializer_list<const char*> allowed) const {
        if (!n.IsMap()) fail(n, what + " must be a mapping");
        for (const auto& kv : n) {
            const std::string k = kv.first.as<std::string>();
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; })) {
                std::string list;
                for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
                fail(kv.first, "unknown key '" + k + "' in " + what + " (expected " + list + ")");
            }
        }
    }

    double number(const YAML::Node& n, const std::string& what) const {
        if (!n.IsScalar()) fail(n, what + " must be a number");
        try {
            const double v = n.as<double>();
            // WorldError does not derive from YAML::Exception, so this failure passes the catch
            // below with its own message. The check stops .inf and .nan, which YAML accepts as
            // doubles.
            if (!std::isfinite(v)) fail(n, what + " must be a finite number");
            return v;
        } catch (const YAML::Exception&) {
            fail(n, what + " must be a number, not '" + n.Scalar() + "'");
        }
    }
    // The default stands in only for an absent key. A key written with no value is a defined null
    // node, so it reaches number() and is refused.
    double number(const YAML::Node& map, const char* key, const std::string& what, std::optional<double> dflt) const {
        const YAML::Node n = map[key];
        if (!n) {
            if (dflt) return *dflt;
            fail(map, what + " needs '" + key + "'");
        }
        return number(n, what + " " + key);
    }
    double positive(const YAML::Node& map, const char* key, const std::string& what,
                    std::optional<double> dflt = {}) const {
        const double v = number(map, key, what, dflt);
        // The error points at the value if there is one, else at the mapping, because a missing
        // node has no position to report.
        if (v <= 0) fail(map[key] ? map[key] : map, what + " " + key + " must be above 0");
        return v;
    }

    Vec2 point(const YAML::Node& n, const std::string& what) const {
        if (!n.IsSequence() || n.size() != 2) fail(n, what + " must be a point [x, y]");
        return {number(n[0], what + " x"), number(n[1], what + " y")};
    }
    std::vector<Vec2> points(const YAML::Node& n, const std::string& what, std::size_t at_least) const {
        if (!n.IsSequence()) fail(n, what + " must be a list of points [[x, y], ...]");
        std::vector<Vec2> v;
        for (const auto& p : n) v.push_back(point(p, what + " point"));
        // Counted after the points are read, so a malformed point is reported before a list that
        // is too short.
        if (v.size() < at_least) fail(n, what + " needs at least " + std::to_string(at_least) + " points");
        return v;
    }
    Shade shade(const YAML::Node& map, const std::string& what, Shade dflt) const {
        const YAML::Node n = map["shade"];
        if (!n) return dflt;
        const std::string s = n.IsScalar() ? n.Scalar() : "";
        // The match is exact: 'Dark' is refused, not read as dark.
        if (s == "dark") return Shade::Dark;
        if (s == "light") return Shade::Light;
        fail(n, what + " shade must be dark or light");
    }
    // Returns the scalar's text unconverted, so a name written as 12 becomes "12".
    std::string name(const YAML::Node& map, const std::string& dflt) const {
        const YAML::Node n = map["name"];
        if (!n) return dflt;
        if (!n.IsScalar()) fail(n, "a name must be a string");
        return n.Scalar();
    }

private:
    std::string origin_;
};

// A stadium: two straights of `length` joined by half circles of `radius`, centred on
// `c`, straights along the x axis, in steps of at most 5 degrees of arc.
std::vector<Vec2> oval_points(Vec2 c, double length, double radius) {
    std::vector<Vec2> v;
    // 180 degrees in 36 steps is 5 degrees each. Both ends of each arc are included, giving 37
    // points per half circle and 74 in all.
    const int n = 36;
    for (int i = 0; i <= n; ++i) {  // right end, from the bottom up
        // Runs from -90 to +90 degrees: i = 0 is the bottom of the right end, i = 18 its rightmost
        // point, i = 36 the top. The jump to the next loop's first point forms the top straight.
        const double a = -kPi / 2 + kPi * i / n;
        v.push_back({c.x + length / 2 + radius * std::cos(a), c.y + radius * std::sin(a)});
    }
    for (int i = 0; i <= n; ++i) {  // left end, from the top down
        const double a = kPi / 2 + kPi * i / n;
        v.push_back({c.x - length / 2 + radius * std::cos(a), c.y + radius * std::sin(a)});
    }
    return v;
}

Band read_band(const Reader& r, const YAML::Node& n, Band::Kind kind, int index) {
    const std::string what = kind == Band::Kind::Line ? "line" : "track";
    r.keys(n, "a " + what, {"name", "points", "closed", "oval", "width", "shade"});
    Band b;
    b.kind = kind;
    // The default name counts from 1 within its own list: index 0 gives "line1" or "track1".
    b.name = r.name(n, what + std::to_string(index + 1));
    b.width = r.positive(n, "width", what + " '" + b.name + "'", kind == Band::Kind::Line ? 18.0 : 80.0);
    b.shade = r.shade(n, what + " '" + b.name + "'", Shade::Dark);
    const bool has_points = bool(n["points"]), has_oval = bool(n["oval"]);
    // Equal flags mean both or neither were given; exactly one shape is required.
    if (has_points == has_oval) r.fail(n, what + " '" + b.name + "' needs either 'points' or 'oval'");
    if (has_points) {
        b.points = r.points(n["points"], what + " '" + b.name + "'", 2);
        if (n["closed"]) {
            // Compared as text, so only the words true and false pass; yes or True is an error.
            if (!n["closed"].IsScalar() || (n["closed"].Scalar() != "true" && n["closed"].Scalar() != "false"))
                r.fail(n["closed"], "closed must be true or false");
            b.closed = n["closed"].Scalar() == "true";
        }
    } else {
        const YAML::Node o = n["oval"];
        r.keys(o, "an oval", {"centre", "length", "radius"});
        if (!o["centre"]) r.fail(o, "an oval needs 'centre'");
        const Vec2 c = r.point(o["centre"], "oval centre");
        const double len = r.number(o, "length", "oval", 0.0);
        // The default of 0 never gets here, so the 'length' node exists when its line is reported.
        // Length 0 is allowed and makes a circle.
        if (len < 0) r.fail(o["length"], "oval length must not be negative");
        b.points = oval_points(c, len, r.positive(o, "radius", "oval"));
        // oval_points stops at the bottom of the left end, so the bottom straight exists only
        // because the band is closed.
        b.closed = true;
    }
    return b;
}

Obstacle read_obstacle(const Reader& r, const YAML::Node& n, int index) {
    // Each list entry is a mapping with a single key, and that key selects the kind.
    if (!n.IsMap() || n.size() != 1) r.fail(n, "an obstacle is one of  box: {...}, circle: {...}, wall: {...}");
    const std::string kind = n.begin()->first.as<std::string>();
    const YAML::Node b = n.begin()->second;
    Obstacle o;
    // The number is the place in the whole obstacle list, not among its kind: a circle listed
    // third is "circle3" even if it is the first circle.
    const std::string dflt = kind + std::to_string(index + 1);
    if (kind == "box") {
        r.keys(b, "a box", {"name", "centre", "size", "angle"});
        o.kind = Obstacle::Kind::Box;
        o.name = r.name(b, dflt);
        if (!b["centre"] || !b["size"]) r.fail(b, "box '" + o.name + "' needs 'centre' and 'size'");
        o.centre = r.point(b["centre"], "box centre");
        const Vec2 size = r.point(b["size"], "box size");
        if (size.x <= 0 || size.y <= 0) r.fail(b["size"], "box size must be above 0 both ways");
        o.width = size.x;
        o.height = size.y;
        o.angle = radians(r.number(b, "angle", "box", 0.0));
    } else if (kind == "circle") {
        r.keys(b, "a circle", {"name", "centre", "radius"});
        o.kind = Obstacle::Kind::Circle;
        o.name = r.name(b, dflt);
        if (!b["centre"]) r.fail(b, "circle '" + o.name + "' needs 'centre'");
        o.centre = r.point(b["centre"], "circle centre");
        o.radius = r.positive(b, "radius", "circle '" + o.name + "'");
    } else if (kind == "wall") {
        r.keys(b, "a wall", {"name", "points", "thickness"});
        o.kind = Obstacle::Kind::Wall;
        o.name = r.name(b, dflt);
        if (!b["points"]) r.fail(b, "wall '" + o.name + "' needs 'points'");
        o.points = r.points(b["points"], "wall '" + o.name + "'", 2);
        o.thickness = r.positive(b, "thickness", "wall '" + o.name + "'", 20.0);
    } else {
        r.fail(n, "unknown obstacle '" + kind + "' (box, circle or wall)");
    }
    return o;
}

}  // namespace

World parse_world(const std::string& text, const std::string& origin) {
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        // Syntax errors come before there is any node to point at, so the line is taken from the
        // exception, again counted from 0.
        throw WorldError(origin + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    const Reader r(origin);
    // Tested before keys(), which would otherwise report an empty file as not being a mapping.
    if (!root || root.IsNull()) throw WorldError(origin + ": empty world file");
    r.keys(root, "the world", {"name", "floor", "start", "lines", "tracks", "obstacles"});
    World w;
    w.name = r.name(root, origin);
    if (!root["floor"]) r.fail(root, "the world needs 'floor'");
    const YAML::Node f = root["floor"];
    r.keys(f, "the floor", {"size", "shade"});
    if (!f["size"]) r.fail(f, "the floor needs 'size'");
    const Vec2 size = r.point(f["size"], "floor size");
    if (size.x <= 0 || size.y <= 0) r.fail(f["size"], "floor size must be above 0 both ways");
    w.width = size.x;
    w.height = size.y;
    w.floor = r.shade(f, "the floor", Shade::Light);
    if (const YAML::Node s = root["start"]) {
        r.keys(s, "the start", {"at", "heading"});
        if (!s["at"]) r.fail(s, "the start needs 'at'");
        const Vec2 at = r.point(s["at"], "start");
        w.start = {at.x, at.y, radians(r.number(s, "heading", "start", 0.0))};
    } else {
        // Without 'start' the car begins at the centre of the floor with heading 0.
        w.start = {w.width / 2, w.height / 2, 0};
    }
    // The default centre is on any floor whose sizes are above 0, so this fails only for a given
    // start and root["start"] has a line to report.
    if (!w.on_floor(w.start.position())) r.fail(root["start"], "the start lies off the floor");
    // Lines go into bands before tracks, whichever key the file puts first. The order matters to
    // shade_at, where the last band painted wins.
    for (const char* key : {"lines", "tracks"}) {
        const YAML::Node list = root[key];
        if (!list) continue;
        if (!list.IsSequence()) r.fail(list, std::string(key) + " must be a list");
        int i = 0;
        for (const auto& n : list)
            w.bands.push_back(read_band(r, n, key[0] == 'l' ? Band::Kind::Line : Band::Kind::Track, i++));
    }
    if (const YAML::Node list = root["obstacles"]) {
        if (!list.IsSequence()) r.fail(list, "obstacles must be a list");
        int i = 0;
        for (const auto& n : list) w.obstacles.push_back(read_obstacle(r, n, i++));
    }
    // Only obstacle names must be unique. Default names take part: an unnamed box in third place
    // clashes with another obstacle explicitly named "box3".
    std::set<std::string> names;
    for (const auto& o : w.obstacles)
        if (!names.insert(o.name).second) r.fail(root["obstacles"], "two obstacles are named '" + o.name + "'");
    w.finish();
    return w;
}

World load_world(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw WorldError("cannot read world file " + path + ": no such file");
    // Checked before opening, since a directory or a pipe may open as a stream without being a
    // readable world file.
    if (!S_ISREG(st.st_mode)) throw WorldError("world file " + path + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorldError("cannot read world file " + path);
    std::ostringstream s;
    // An empty file leaves the text empty, which parse_world then reports as an empty world file.
    s << in.rdbuf();
    return parse_world(s.str(), path);
}

namespace {
// stat follows symbolic links, so a link to a regular file counts as one.
bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::vector<std::string> shipped_worlds(const std::vector<std::string>& dirs) {
    // The set sorts the names and merges a world present in several directories into one entry.
    std::set<std::string> names;
    for (const auto& d : dirs) {
        DIR* dir = ::opendir(d.c_str());
        // A directory that cannot be opened is skipped, so the list may come out empty without an
        // error.
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            const std::string f = e->d_name;
            // The size test drops a file called just ".yaml"; "oval.yaml" has 9 characters and
            // gives "oval".
            if (f.size() > 5 && f.ends_with(".yaml")) names.insert(f.substr(0, f.size() - 5));
        }
        ::closedir(dir);
    }
    return {names.begin(), names.end()};
}

std::string find_world(const std::string& name, const std::vector<std::string>& dirs) {
    // A path that exists as given wins over a shipped world of the same name.
    if (is_file(name)) return name;
    // A name with a slash is taken as a path only. Otherwise the directories are tried in order
    // and the first match is returned; "oval" and "oval.yaml" both look for oval.yaml.
    if (name.find('/') == std::string::npos) {
        for (const auto& d : dirs) {
            const std::string p = d + "/" + (name.ends_with(".yaml") ? name : name + ".yaml");
            if (is_file(p)) return p;
        }
    }
    std::string list;
    for (const auto& n : shipped_worlds(dirs)) list += (list.empty() ? "" : ", ") + n;
    throw WorldError("no world file '" + name + "'" + (list.empty() ? "" : " (shipped worlds: " + list + ")"));
}

}  // namespace sim::world

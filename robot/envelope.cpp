// Workspace envelope checks and its settings reader.
#include "envelope.h"
#include "settings_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

// How a key's value is written and what it may be.
enum class Unit { Mm, Rate, Accel, Degrees, Switch, Cpu, Us };

// One row of the table that ties a key in the settings text to the member it fills. The pointer to
// member lets a single assignment serve every key, and the unit picks both how the value is read
// and which range applies.
struct SettingKey {
    const char* name;
    double EnvelopeSettings::*field;
    Unit unit;
};

// A row's index also indexes the parser's list of keys already seen. Three Mm keys are recognised
// by name in valueProblem, so renaming one here without changing it there would drop it to the
// general margin rule.
constexpr SettingKey KEYS[] = {
    {"margin_mm", &EnvelopeSettings::marginMm, Unit::Mm},
    {"top_margin_mm", &EnvelopeSettings::topMarginMm, Unit::Mm},
    {"floor_mm", &EnvelopeSettings::floorMm, Unit::Mm},
    {"cable_min_mm", &EnvelopeSettings::cableMinMm, Unit::Mm},
    {"cable_max_mm", &EnvelopeSettings::cableMaxMm, Unit::Mm},
    {"profile", &EnvelopeSettings::profile, Unit::Switch},
    {"winch_accel", &EnvelopeSettings::winchAccel, Unit::Accel},
    {"winch_start_rate", &EnvelopeSettings::winchStartRate, Unit::Rate},
    {"tool_accel", &EnvelopeSettings::toolAccel, Unit::Accel},
    {"tool_start_rate", &EnvelopeSettings::toolStartRate, Unit::Rate},
    {"servo_accel", &EnvelopeSettings::servoAccel, Unit::Accel},
    {"servo_start_rate", &EnvelopeSettings::servoStartRate, Unit::Rate},
    {"tool_range_deg", &EnvelopeSettings::toolRangeDeg, Unit::Degrees},
    {"stepping_cpu", &EnvelopeSettings::steppingCpu, Unit::Cpu},
    {"stepping_spin_us", &EnvelopeSettings::steppingSpinUs, Unit::Us},
};

const char* unitWords(Unit unit)
{
    switch (unit) {
    case Unit::Mm: return "a number of millimetres";
    case Unit::Rate: return "a number of units per second";
    case Unit::Accel: return "a number of units per second squared";
    case Unit::Degrees: return "a number of degrees";
    case Unit::Switch: return "on or off";
    case Unit::Cpu: return "a CPU number (-1 for any)";
    case Unit::Us: return "a number of microseconds";
    }
    return "a number";
}

// Built from the table, so the refusal of an unknown key lists whatever rows KEYS holds.
std::string knownKeys()
{
    std::string names;
    for (const SettingKey& k : KEYS)
        names += std::string(names.empty() ? "" : ", ") + k.name;
    return names;
}

// Reason a value is not allowed for a key, or nullptr.
const char* valueProblem(const SettingKey& key, double v)
{
    switch (key.unit) {
    case Unit::Rate:
    case Unit::Accel: return v <= 0 ? "a rate must be more than 0" : nullptr;
    case Unit::Degrees: return v <= 0 || v >= 90 ? "the attitude range must be above 0 and below 90 degrees" : nullptr;
    // Comparing with the floor rejects fractions: 1.5 fails, while -1, 0 and 4095 pass.
    case Unit::Cpu: return v < -1 || v != std::floor(v) || v > 4095 ? "a CPU number is 0 or more (-1 for any)" : nullptr;
    case Unit::Us: return v < 0 || v > 1000000 ? "a time from 0 to 1000000 microseconds" : nullptr;
    case Unit::Switch: return nullptr;
    // Millimetres have no range in common: the floor may not be positive, a cable length must be
    // positive, and a margin may be 0. The key's name decides below.
    case Unit::Mm: break;
    }
    if (strcmp(key.name, "floor_mm") == 0)
        return v > 0 ? "the floor must be at home or below (0 or less)" : nullptr;
    if (strcmp(key.name, "cable_min_mm") == 0 || strcmp(key.name, "cable_max_mm") == 0)
        return v <= 0 ? "a cable length must be more than 0" : nullptr;
    return v < 0 ? "a margin must be 0 or more" : nullptr;
}

} // namespace

// Looks each line's key up in KEYS, reads its value as the row's unit demands, checks the range
// and stores it at once. After a failure the settings therefore hold the values from the lines
// before the bad one, and `line` still points at that line; success resets it to 0.
int envelopeParseSettings(const std::string& text, EnvelopeSettings& settings, int& line, std::string& reason)
{
    bool seen[sizeof KEYS / sizeof KEYS[0]] = {};
    size_t pos = 0;
    std::string l, key, value;
    line = 0;
    while (settingsText::nextLine(text, pos, line, l)) {
        settingsText::splitSetting(l, key, value);
        // A search that finds nothing ends with `which` equal to the number of rows, which is the
        // test for an unknown key.
        size_t which = 0;
        while (which < sizeof KEYS / sizeof KEYS[0] && key != KEYS[which].name)
            which++;
        if (which == sizeof KEYS / sizeof KEYS[0]) {
            reason = "unknown key '" + key + "' (known: " + knownKeys() + ")";
            return -1;
        }
        if (seen[which]) {
            reason = "'" + key + "' is given twice";
            return -1;
        }
        seen[which] = true;
        const SettingKey& entry = KEYS[which];
        double v = 0;
        if (entry.unit == Unit::Switch) {
            if (value != "on" && value != "off") {
                reason = "'" + key + "' needs " + unitWords(entry.unit) + ", not '" + value + "'";
                return -1;
            }
            // A switch is kept as 1 or 0 so that all rows can point at members of type double.
            v = value == "on" ? 1 : 0;
        } else {
            char* stop = nullptr;
            // strtod reports a range error only through errno and does not clear it on success, so
            // an older error would otherwise refuse a good number.
            errno = 0;
            v = value.empty() ? 0.0 : strtod(value.c_str(), &stop);
            // The empty test must come first, because `stop` is still null then. "50mm" fails on
            // the character left over, "1e999" on errno, and "inf" or "nan", which strtod accepts,
            // on isfinite.
            if (value.empty() || *stop != '\0' || errno != 0 || !std::isfinite(v)) {
                reason = "'" + key + "' needs " + unitWords(entry.unit) + ", not '" + value + "'";
                return -1;
            }
        }
        if (const char* problem = valueProblem(entry, v)) {
            reason = "'" + key + " " + value + "': " + problem;
            return -1;
        }
        settings.*KEYS[which].field = v;
    }
    line = 0;
    return 0;
}

// Takes the smallest of the signed distances to the three edge lines, so one negative distance is
// enough to put the point outside. For corners (0,0), (4,0), (0,3) the point (1,1) is 1 from each
// edge and the result is 1. Turning each normal inwards makes the order of the anchors irrelevant.
double envelopeEdgeDistance(const Envelope& envelope, double x, double y)
{
    double nearest = INFINITY;
    for (int i = 0; i < 3; i++) {
        const double* a = envelope.anchor[i];
        const double* b = envelope.anchor[(i + 1) % 3];
        const double* c = envelope.anchor[(i + 2) % 3];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        const double len = std::hypot(ex, ey);
        // Normal of the edge, turned towards the third anchor.
        double nx = -ey / len, ny = ex / len;
        if (nx * (c[0] - a[0]) + ny * (c[1] - a[1]) < 0) {
            nx = -nx;
            ny = -ny;
        }
        nearest = std::fmin(nearest, nx * (x - a[0]) + ny * (y - a[1]));
    }
    return nearest;
}

// Fills `out` before checking anything, because the edge distance and the home check below read
// their limits from it.
int envelopeBuild(const double anchor[3][3], double stepsPermm, const EnvelopeSettings& s, Envelope& out,
                  std::string& reason)
{
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            out.anchor[i][k] = anchor[i][k];
    out.stepsPermm = stepsPermm;
    out.margin = s.marginMm * stepsPermm;
    out.topMargin = s.topMarginMm * stepsPermm;
    // The lowest anchor sets the ceiling: anchors at 900, 1000 and 950 with a top margin of 100
    // give 800.
    out.zMax = fmin(fmin(anchor[0][2], anchor[1][2]), anchor[2][2]) - out.topMargin;
    out.zMin = s.floorMm * stepsPermm;
    out.cableMin = s.cableMinMm * stepsPermm;
    out.cableMax = s.cableMaxMm * stepsPermm;
    // The widest margin still leaves the centre of the inscribed circle.
    const double cx = (anchor[0][0] + anchor[1][0] + anchor[2][0]) / 3;
    const double cy = (anchor[0][1] + anchor[1][1] + anchor[2][1]) / 3;
    // The point is the mean of the anchors, so this is the centroid's distance to its nearest
    // edge. It equals the inscribed circle's radius in an equilateral triangle and is smaller in
    // others: 0.8 against 1 in a 3-4-5 triangle.
    const double inradius = envelopeEdgeDistance(out, cx, cy);
    char buf[200];
    if (out.margin >= inradius) {
        snprintf(buf, sizeof buf, "margin_mm %g leaves nothing of the anchors' triangle (it must be below %.1f)",
                 s.marginMm, inradius / stepsPermm);
        reason = buf;
        return -1;
    }
    if (out.zMin >= out.zMax) {
        snprintf(buf, sizeof buf, "floor_mm %g is not below the highest place allowed (%.1f mm)", s.floorMm,
                 out.zMax / stepsPermm);
        reason = buf;
        return -1;
    }
    if (out.cableMin >= out.cableMax) {
        snprintf(buf, sizeof buf, "cable_min_mm %g is not below cable_max_mm %g", s.cableMinMm, s.cableMaxMm);
        reason = buf;
        return -1;
    }
    // Every start assumes the robot at home, and INIT goes there.
    std::string limit;
    // Runs last since it tests the origin against all the limits, whose own consistency has just
    // been established.
    if (envelopeCheckTarget(out, 0, 0, 0, limit) != 0) {
        reason = "the envelope leaves out home (" + limit + ")";
        return -1;
    }
    return 0;
}

double envelopeCableLength(const Envelope& e, int i, double x, double y, double z)
{
    const double* a = e.anchor[i];
    // With offsets of 3, 4 and 5 steps the root is 7.07 and the result 7.
    return std::trunc(std::sqrt((a[0] - x) * (a[0] - x) + (a[1] - y) * (a[1] - y) + (a[2] - z) * (a[2] - z)));
}

// Stops at the first limit broken, in the order margin, top, floor, cables. A target exactly on a
// limit passes, and `limit` is left alone when the target is inside.
int envelopeCheckTarget(const Envelope& e, int32_t x, int32_t y, int32_t z, std::string& limit)
{
    char buf[200];
    if (envelopeEdgeDistance(e, x, y) < e.margin) {
        snprintf(buf, sizeof buf, "margin %.0f steps from the anchors' triangle", e.margin);
        limit = buf;
        return -1;
    }
    if (z > e.zMax) {
        // Rounding down names the highest whole Z that is still accepted: for zMax 1234.7 the text
        // says 1234, and 1235 is refused. The floor is rounded up for the same reason.
        snprintf(buf, sizeof buf, "highest Z=%.0f, %.0f steps below the anchor plane", std::floor(e.zMax),
                 e.topMargin);
        limit = buf;
        return -1;
    }
    if (z < e.zMin) {
        snprintf(buf, sizeof buf, "floor Z=%.0f", std::ceil(e.zMin));
        limit = buf;
        return -1;
    }
    for (int i = 0; i < 3; i++) {
        // The truncated length is compared, so with a maximum of 1000 a cable of 1000.9 steps
        // passes here, while envelopeOutside counts it as 0.9 outside.
        const double l = envelopeCableLength(e, i, x, y, z);
        if (l < e.cableMin || l > e.cableMax) {
            snprintf(buf, sizeof buf, "cable %d would be %.0f steps, outside %.0f..%.0f", i + 1, l, e.cableMin,
                     e.cableMax);
            limit = buf;
            return -1;
        }
    }
    return 0;
}

// Unlike envelopeCheckTarget, goes through every limit and keeps the largest excess. On a tie the
// limit tested earlier stays named.
double envelopeOutside(const Envelope& e, double x, double y, double z, std::string& limit)
{
    // Starting from 0 makes the negative excess of a limit that is kept never count, so a point
    // inside returns 0 with `limit` untouched.
    double worst = 0;
    char buf[200];
    const double edge = e.margin - envelopeEdgeDistance(e, x, y);
    if (edge > worst) {
        worst = edge;
        snprintf(buf, sizeof buf, "margin %.0f steps from the anchors' triangle", e.margin);
        limit = buf;
    }
    if (z - e.zMax > worst) {
        worst = z - e.zMax;
        snprintf(buf, sizeof buf, "highest Z=%.0f, %.0f steps below the anchor plane", std::floor(e.zMax),
                 e.topMargin);
        limit = buf;
    }
    if (e.zMin - z > worst) {
        worst = e.zMin - z;
        snprintf(buf, sizeof buf, "floor Z=%.0f", std::ceil(e.zMin));
        limit = buf;
    }
    for (int i = 0; i < 3; i++) {
        const double* a = e.anchor[i];
        const double l = std::sqrt((a[0] - x) * (a[0] - x) + (a[1] - y) * (a[1] - y) + (a[2] - z) * (a[2] - z));
        // At most one of the two can be positive while cableMin is below cableMax. For 50..1000, a
        // length of 1030 gives max(-980, 30) = 30 and a length of 40 gives max(10, -960) = 10.
        const double out = std::max(e.cableMin - l, l - e.cableMax);
        if (out > worst) {
            worst = out;
            snprintf(buf, sizeof buf, "cable %d %.0f steps long, outside %.0f..%.0f", i + 1, l, e.cableMin,
                     e.cableMax);
            limit = buf;
        }
    }
    return worst;
}

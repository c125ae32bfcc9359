// Trilateration in the frame spanned by the three anchors.
#include "trilateration.h"

#include <cmath>

namespace tetherixBoard {

namespace {

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

} // namespace

bool trilaterate(const double anchor[3][3], const double length[3], double out[3])
{
    // Frame spanned by the anchors: ex towards anchor 2, ey in their plane,
    // ez normal to it; the point is found in that frame and brought back.
    double ex[3], ey[3], ez[3], d21[3], d31[3];
    for (int k = 0; k < 3; k++) {
        d21[k] = anchor[1][k] - anchor[0][k];
        d31[k] = anchor[2][k] - anchor[0][k];
    }
    const double d = std::sqrt(dot(d21, d21));
    if (d == 0.0)
        return false;
    for (int k = 0; k < 3; k++)
        ex[k] = d21[k] / d;
    const double i = dot(ex, d31);
    for (int k = 0; k < 3; k++)
        ey[k] = d31[k] - i * ex[k];
    const double eyLen = std::sqrt(dot(ey, ey));
    if (eyLen == 0.0)
        return false;
    for (int k = 0; k < 3; k++)
        ey[k] /= eyLen;
    ez[0] = ex[1] * ey[2] - ex[2] * ey[1];
    ez[1] = ex[2] * ey[0] - ex[0] * ey[2];
    ez[2] = ex[0] * ey[1] - ex[1] * ey[0];
    const double j = dot(ey, d31);
    const double r1 = length[0], r2 = length[1], r3 = length[2];
    const double x = (r1 * r1 - r2 * r2 + d * d) / (2.0 * d);
    const double y = (r1 * r1 - r3 * r3 + i * i + j * j) / (2.0 * j) - (i / j) * x;
    const double zz = r1 * r1 - x * x - y * y;
    if (zz < 0.0)
        return false;
    double z = std::sqrt(zz);
    // Take the solution whose world z is the lower one.
    if (ez[2] > 0.0)
        z = -z;
    for (int k = 0; k < 3; k++)
        out[k] = anchor[0][k] + x * ex[k] + y * ey[k] + z * ez[k];
    return true;
}

} // namespace tetherixBoard

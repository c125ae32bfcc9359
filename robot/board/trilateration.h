// Forward kinematics of the winch frame: where three cables of known length
// from three anchors meet. The simulated board finds the effector with it,
// and the controller its pose after a stop, from the same counted lengths.
#pragma once

namespace tetherixBoard {

// Position of the cable meeting point from the three anchors and cable
// lengths (same unit); of the two solutions, the one below the anchor plane.
// Returns false when the lengths do not meet (then out is untouched).
bool trilaterate(const double anchor[3][3], const double length[3], double out[3]);

} // namespace tetherixBoard

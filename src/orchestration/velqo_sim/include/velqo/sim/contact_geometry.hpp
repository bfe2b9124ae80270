// The geometry of contact between cars' bodies and walls: whether two oriented
// rectangles, or a rectangle and a wall segment, overlap, and if so along which
// normal, how deep and at which points. Pure functions of poses, bodies and
// walls, callable without stepping, so that a test can compute the expected
// value by hand. Only +, -, *, /, sqrt, fabs and comparisons once a body's axes
// are known (box_of takes the one sine and cosine through the maths policy):
// the same bits on every platform in portable maths. Allocation-free, no
// throws, thread-safe.
#pragma once

#include <cstdint>

namespace velqo::sim {

// A car's body: a rectangle centred on its reference point.
struct Body {
  double x = 0.0;              // [m] centre, world frame
  double y = 0.0;              // [m]
  double yaw = 0.0;            // [rad] heading of the long side, CCW positive
  double half_length = 0.225;  // [m] half the body length (the default car: 0.45 m)
  double half_width = 0.11;    // [m] half the body width (0.22 m)
};

// A body with its axes evaluated: the unit vector u along its length (the
// heading) and v = u turned by +90 degrees (to its left).
struct Box {
  double cx = 0.0, cy = 0.0;  // [m] centre
  double ux = 1.0, uy = 0.0;  // [-] unit, along the length
  double half_length = 0.0;   // [m] along u
  double half_width = 0.0;    // [m] along v = (-uy, ux)
};

// A wall: the straight piece of a boundary from (x0, y0) to (x1, y1), of zero
// thickness; either side is solid only where a body reaches through it.
struct Segment {
  double x0 = 0.0, y0 = 0.0;  // [m]
  double x1 = 0.0, y1 = 0.0;  // [m]
};

struct ContactPoint {
  double x = 0.0, y = 0.0;  // [m] on the incident surface (the deeper one), world frame
  double depth = 0.0;       // [m] penetration along the normal, > 0
};

// The overlap of a pair: the normal points from the first shape of the call
// to the second; up to two points (two where edges lie against each other).
struct Manifold {
  double normal_x = 0.0, normal_y = 0.0;  // [-] unit
  int point_count = 0;                    // 0: no overlap
  ContactPoint points[2];
  double depth() const;  // [m] the deepest point's, 0 without points
};

template <class M>
Box box_of(const Body& body) {
  const auto sc = M::sincos(body.yaw);
  return Box{body.x, body.y, sc.cos, sc.sin, body.half_length, body.half_width};
}

// The overlap of two boxes by the separating-axis theorem (the four face
// normals); the normal points from a to b. point_count 0 when they are apart
// or only touch.
Manifold collide_boxes(const Box& a, const Box& b);

// The overlap of a box and a wall segment (the box's two axes and the
// segment's normal); the normal points from the box towards the wall.
Manifold collide_box_segment(const Box& box, const Segment& wall);

// A ray from (ox, oy) along the unit direction (dx, dy).
struct Ray {
  double ox = 0.0, oy = 0.0;  // [m]
  double dx = 1.0, dy = 0.0;  // [-] unit
};

// The distance [m] along the ray to the segment, +infinity when it misses
// (or runs along it).
double ray_segment(const Ray& ray, const Segment& wall);
// The distance [m] along the ray to the box's outline, +infinity when it
// misses, and 0 from inside the box.
double ray_box(const Ray& ray, const Box& box);

// The box's axis-aligned bounds [m], grown by margin on every side.
struct Bounds {
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};
Bounds bounds_of(const Box& box, double margin = 0.0);
Bounds bounds_of(const Segment& wall, double margin = 0.0);
// Inline: the broad phase asks it for every candidate pair.
inline bool overlap(const Bounds& a, const Bounds& b) {
  return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y;
}

}  // namespace velqo::sim

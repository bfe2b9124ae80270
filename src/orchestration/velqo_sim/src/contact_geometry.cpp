// Separating axes and clipping. For two convex polygons the face normals of
// both are every axis that can separate them; the axis of least penetration
// gives the normal, its face is the reference face, and the other shape's face
// (or the wall segment) that faces it most directly, clipped to the reference
// face's extent, gives the contact points: the points of it behind the
// reference face, each with its own depth. Ties go to the first candidate in a
// fixed order, so the same poses always give the same manifold.
#include "velqo/sim/contact_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace velqo::sim {

namespace {

struct Vec {
  double x = 0.0, y = 0.0;
};

double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }

// A face of a box: its outward unit normal, the plane n . p = offset it lies
// in, and its extent [low, high] along the tangent t = n turned by +90 degrees.
struct Face {
  Vec normal;
  double offset = 0.0;
  Vec tangent;
  double low = 0.0, high = 0.0;
};

// Face k of the box: front (+u), rear (-u), left (+v), right (-v).
Face face_of(const Box& box, int k) {
  const Vec u{box.ux, box.uy};
  const Vec v{-box.uy, box.ux};
  const double sign = (k % 2 == 0) ? 1.0 : -1.0;
  const bool along_length = k < 2;
  const Vec n = along_length ? Vec{sign * u.x, sign * u.y} : Vec{sign * v.x, sign * v.y};
  const double half = along_length ? box.half_length : box.half_width;
  const double half_other = along_length ? box.half_width : box.half_length;
  const Vec centre{box.cx, box.cy};
  const Vec t{-n.y, n.x};
  const double centre_along = dot(t, centre);
  return Face{n, dot(n, centre) + half, t, centre_along - half_other, centre_along + half_other};
}

// The two corners of the face as a segment, in tangent order.
void face_ends(const Face& f, Vec& q0, Vec& q1) {
  // The point of the face's plane nearest the origin, then along the tangent.
  const Vec base{f.normal.x * f.offset, f.normal.y * f.offset};
  q0 = Vec{base.x + f.tangent.x * f.low, base.y + f.tangent.y * f.low};
  q1 = Vec{base.x + f.tangent.x * f.high, base.y + f.tangent.y * f.high};
}

// The half extent of the box along the unit direction n.
double extent_along(const Box& box, Vec n) {
  const double along_u = n.x * box.ux + n.y * box.uy;
  const double along_v = -n.x * box.uy + n.y * box.ux;
  return box.half_length * std::fabs(along_u) + box.half_width * std::fabs(along_v);
}

// How far the box is in front of the face (negative: it reaches behind it).
double separation_from(const Face& f, const Box& other) {
  return dot(f.normal, Vec{other.cx, other.cy}) - extent_along(other, f.normal) - f.offset;
}

// The face of the box whose outward normal is most opposed to n.
Face incident_face(const Box& box, Vec n) {
  Face best = face_of(box, 0);
  double best_dot = dot(best.normal, n);
  for (int k = 1; k < 4; ++k) {
    const Face f = face_of(box, k);
    const double d = dot(f.normal, n);
    if (d < best_dot) {
      best = f;
      best_dot = d;
    }
  }
  return best;
}

// The points of segment q0-q1 within the reference face's extent and behind
// it, as contact points.
Manifold clipped(const Face& reference, Vec q0, Vec q1, Vec normal_out) {
  Manifold m;
  m.normal_x = normal_out.x;
  m.normal_y = normal_out.y;
  const double a0 = dot(reference.tangent, q0);
  const double a1 = dot(reference.tangent, q1);
  double from = 0.0, to = 1.0;
  if (a0 == a1) {
    if (a0 < reference.low || a0 > reference.high) return m;
  } else {
    const double at_low = (reference.low - a0) / (a1 - a0);
    const double at_high = (reference.high - a0) / (a1 - a0);
    from = std::max(0.0, std::min(at_low, at_high));
    to = std::min(1.0, std::max(at_low, at_high));
    if (from > to) return m;
  }
  const double ends[2] = {from, to};
  const int count = (from == to) ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    const Vec q{q0.x + ends[i] * (q1.x - q0.x), q0.y + ends[i] * (q1.y - q0.y)};
    const double separation = dot(reference.normal, q) - reference.offset;
    if (separation < 0.0) m.points[m.point_count++] = ContactPoint{q.x, q.y, -separation};
  }
  return m;
}

// Switching the reference face from the first shape's to the second's needs
// this much less penetration [m]: a pair lying nearly flat keeps its
// reference face from one step to the next.
constexpr double kReferenceTolerance = 1e-6;

}  // namespace

double Manifold::depth() const {
  double deepest = 0.0;
  for (int i = 0; i < point_count; ++i) deepest = std::max(deepest, points[i].depth);
  return deepest;
}

Manifold collide_boxes(const Box& a, const Box& b) {
  // The least penetrating face of each box.
  Face best_a = face_of(a, 0), best_b = face_of(b, 0);
  double sep_a = separation_from(best_a, b), sep_b = separation_from(best_b, a);
  for (int k = 1; k < 4; ++k) {
    const Face fa = face_of(a, k), fb = face_of(b, k);
    const double sa = separation_from(fa, b), sb = separation_from(fb, a);
    if (sa > sep_a) best_a = fa, sep_a = sa;
    if (sb > sep_b) best_b = fb, sep_b = sb;
  }
  if (sep_a >= 0.0 || sep_b >= 0.0) return Manifold{};
  Vec q0, q1;
  if (sep_b > sep_a + kReferenceTolerance) {
    face_ends(incident_face(a, best_b.normal), q0, q1);
    return clipped(best_b, q0, q1, Vec{-best_b.normal.x, -best_b.normal.y});
  }
  face_ends(incident_face(b, best_a.normal), q0, q1);
  return clipped(best_a, q0, q1, best_a.normal);
}

Manifold collide_box_segment(const Box& box, const Segment& wall) {
  const Vec p0{wall.x0, wall.y0}, p1{wall.x1, wall.y1};
  const Vec along{p1.x - p0.x, p1.y - p0.y};
  const double length = std::sqrt(dot(along, along));
  if (!(length > 0.0)) return Manifold{};
  // The wall's normal on the side of the box's centre.
  Vec n{-along.y / length, along.x / length};
  if (dot(n, Vec{box.cx - p0.x, box.cy - p0.y}) < 0.0) n = Vec{-n.x, -n.y};
  const double offset = dot(n, p0);
  const double sep_wall = dot(n, Vec{box.cx, box.cy}) - extent_along(box, n) - offset;
  // The least penetrating face of the box against the segment's two ends.
  Face best = face_of(box, 0);
  double sep_box = std::min(dot(best.normal, p0), dot(best.normal, p1)) - best.offset;
  for (int k = 1; k < 4; ++k) {
    const Face f = face_of(box, k);
    const double s = std::min(dot(f.normal, p0), dot(f.normal, p1)) - f.offset;
    if (s > sep_box) best = f, sep_box = s;
  }
  if (sep_wall >= 0.0 || sep_box >= 0.0) return Manifold{};
  if (sep_wall > sep_box + kReferenceTolerance) {
    const Vec t{-n.y, n.x};
    const double a0 = dot(t, p0), a1 = dot(t, p1);
    const Face reference{n, offset, t, std::min(a0, a1), std::max(a0, a1)};
    Vec q0, q1;
    face_ends(incident_face(box, n), q0, q1);
    return clipped(reference, q0, q1, Vec{-n.x, -n.y});
  }
  return clipped(best, p0, p1, best.normal);
}

double ray_segment(const Ray& ray, const Segment& wall) {
  // o + t d = p0 + u (p1 - p0): Cramer's rule with the 2-D cross product.
  const double sx = wall.x1 - wall.x0, sy = wall.y1 - wall.y0;
  const double qx = wall.x0 - ray.ox, qy = wall.y0 - ray.oy;
  const double denominator = ray.dx * sy - ray.dy * sx;
  if (denominator == 0.0) return INFINITY;
  const double t = (qx * sy - qy * sx) / denominator;
  const double u = (qx * ray.dy - qy * ray.dx) / denominator;
  return (t >= 0.0 && u >= 0.0 && u <= 1.0) ? t : INFINITY;
}

double ray_box(const Ray& ray, const Box& box) {
  // In the box's own frame the box is the slab |x| <= l, |y| <= w.
  const double rx = ray.ox - box.cx, ry = ray.oy - box.cy;
  const double origin[2] = {rx * box.ux + ry * box.uy, -rx * box.uy + ry * box.ux};
  const double direction[2] = {ray.dx * box.ux + ray.dy * box.uy,
                               -ray.dx * box.uy + ray.dy * box.ux};
  const double half[2] = {box.half_length, box.half_width};
  double enter = -INFINITY, leave = INFINITY;
  for (int axis = 0; axis < 2; ++axis) {
    if (direction[axis] == 0.0) {
      if (std::fabs(origin[axis]) > half[axis]) return INFINITY;
      continue;
    }
    const double t0 = (-half[axis] - origin[axis]) / direction[axis];
    const double t1 = (half[axis] - origin[axis]) / direction[axis];
    enter = std::max(enter, std::min(t0, t1));
    leave = std::min(leave, std::max(t0, t1));
  }
  if (enter > leave || leave < 0.0) return INFINITY;
  return enter > 0.0 ? enter : 0.0;
}

Bounds bounds_of(const Box& box, double margin) {
  const double ex = box.half_length * std::fabs(box.ux) + box.half_width * std::fabs(box.uy);
  const double ey = box.half_length * std::fabs(box.uy) + box.half_width * std::fabs(box.ux);
  return Bounds{box.cx - ex - margin, box.cy - ey - margin, box.cx + ex + margin,
                box.cy + ey + margin};
}

Bounds bounds_of(const Segment& wall, double margin) {
  return Bounds{std::min(wall.x0, wall.x1) - margin, std::min(wall.y0, wall.y1) - margin,
                std::max(wall.x0, wall.x1) + margin, std::max(wall.y0, wall.y1) + margin};
}

}  // namespace velqo::sim

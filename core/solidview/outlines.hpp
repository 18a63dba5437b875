// Outer contours of polygons, read from KLayout and simplified in batches
// (outlines.cpp).
#pragma once

#include "solidview/solidview.hpp"

#include <vector>

namespace solidview {

// The hulls of several polygons, in micrometres, one after the other.
struct OutlineBatch {
  std::vector<double> xy;        // x0, y0, x1, y1, ...
  std::vector<size_t> start{0};  // outline i holds points start[i] .. start[i + 1]

  void add(const double* xy_points, size_t count);
  size_t size() const { return start.size() - 1; }
  size_t points(size_t i) const { return start[i + 1] - start[i]; }
  // Outline i as the parser keeps an unsimplified one: a list of (x, y) tuples.
  Ref points_list(size_t i) const;
};

// The hull of `polygon` through `to_dtype().each_point_hull()`: x, y
// alternating, each divided by `divisor`.
std::vector<double> hull_by_points(Borrowed polygon, double divisor);

// Reads the hulls of shapes or polygons into a batch. KLayout's own boxes
// are read from their corners without making their polygons, once the first
// has read the same both ways. KLayout's own polygons without holes are read
// through their byte form (one call instead of one per point and
// coordinate) where the process trusts that form and each polygon's
// documented point count and bounding box agree with it; anything else goes
// through the point iterator.
class HullReader {
 public:
  HullReader(Borrowed pya, double divisor);
  // The hull of `shape.polygon`.
  void read_shape(Borrowed shape, OutlineBatch& batch);
  void read(Borrowed polygon, OutlineBatch& batch);

 private:
  // Whether the box shortcut is still to be tried both ways, in use, or
  // given up for the rest of the parse.
  enum class State { Unchecked, Fast, Points };
  // Whether the polygon byte form is still to be asked about, trusted, or
  // not read for the rest of the parse.
  enum class Form { Unknown, Trusted, Refused };
  // Whether the byte form may be read: the process's verdict on the
  // `to_bytes` method in place, given the first time that method is met.
  bool form_trusted();
  // A polygon disagreed with its byte form: neither this parse nor the
  // process reads that form again.
  void refuse_form();
  // The hull of `polygon` from its byte form, when it has one and agrees.
  bool read_bytes(Borrowed polygon, OutlineBatch& batch);
  Ref pya_;
  Ref polygon_type_;
  Ref box_type_;
  // The polygons' `to_bytes` as their class held it when the first polygon
  // was read: the one method the verdict is about and the parse calls.
  Ref form_method_;
  double divisor_;
  State box_state_ = State::Unchecked;
  Form form_ = Form::Unknown;
};

// The simplified ring of `points` (a list of (x, y) pairs) as a list of
// points, its closing point included; an empty Ref when the simplification
// failed or left no usable outline (fewer than three distinct points). A
// geometry library that cannot be loaded is no failed simplification: that
// error propagates.
Ref simplify_polygon(FunctionObject* fn, Borrowed points, double tolerance);

// `ring` without its last point when that repeats the first.
Ref without_closing_point(Borrowed ring);

// The outline to keep for each polygon of `batch`: its simplified ring
// without the closing point when `simplify` is set and simplification
// succeeds, else its points as read.
std::vector<Ref> outlines_of(FunctionObject* fn, const OutlineBatch& batch, bool simplify);

}  // namespace solidview

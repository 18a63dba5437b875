// Outer contours of polygons: read from KLayout, simplified together through
// shapely's array functions, and handed out as the parser's outline lists.
//
// Simplifying one shapely geometry at a time costs several Python objects
// and calls per polygon; the array functions run the same GEOS operations on
// every polygon of a batch in one call each. The result is the one the
// per-polygon route gives: same points, same order, same fallbacks.
#include "solidview/outlines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace solidview {

namespace {

// Simplification always runs at this tolerance, in micrometres.
constexpr double kTolerance = 0.01;
// shapely's type id of a polygon.
constexpr long kPolygonType = 3;

// A Python buffer held for the life of the object.
class BufferView {
 public:
  BufferView(Borrowed obj, int flags) { vl::check(PyObject_GetBuffer(obj.get(), &view_, flags)); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    // The exporter's release may run Python code (gil.hpp, rule 3).
    if (!vl::lost_to_exit()) vl::stop_unwind_here([this] { PyBuffer_Release(&view_); });
  }
  void* data() const { return view_.buf; }
  Py_ssize_t bytes() const { return view_.len; }
  Py_ssize_t itemsize() const { return view_.itemsize; }
  const char* format() const { return view_.format ? view_.format : "B"; }

 private:
  Py_buffer view_{};
};

Ref point_tuple(double x, double y) {
  Ref tuple = vl::check(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.get(), 0, vl::check(PyFloat_FromDouble(x)).release());
  PyTuple_SET_ITEM(tuple.get(), 1, vl::check(PyFloat_FromDouble(y)).release());
  return tuple;
}

// A list of (x, y) tuples from `count` coordinate pairs.
Ref points_of(const double* xy, size_t count) {
  Ref list = vl::check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point_tuple(xy[2 * i], xy[2 * i + 1]).release());
  }
  return list;
}

// Integers of a one-dimensional numpy array of a signed integer type.
std::vector<long long> integers_of(Borrowed array) {
  BufferView view(array, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
  const Py_ssize_t size = view.itemsize();
  if (size != 4 && size != 8) vl::raise(PyExc_TypeError, "unexpected integer array format '%s'", view.format());
  std::vector<long long> values(static_cast<size_t>(view.bytes() / size));
  const auto* bytes = static_cast<const unsigned char*>(view.data());
  for (size_t i = 0; i < values.size(); ++i) {
    if (size == 4) {
      std::int32_t v;
      std::memcpy(&v, bytes + i * 4, 4);
      values[i] = v;
    } else {
      std::int64_t v;
      std::memcpy(&v, bytes + i * 8, 8);
      values[i] = v;
    }
  }
  return values;
}

// np.empty(shape, dtype) filled from `count` values of type T.
template <class T>
Ref array_of(Borrowed np, Borrowed shape, const char* dtype, const T* values, size_t count) {
  Ref array = vl::call(vl::getattr(np, VL_ID("empty")), {shape, vl::getattr(np, dtype)});
  BufferView view(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  if (static_cast<size_t>(view.bytes()) != count * sizeof(T)) vl::raise(PyExc_RuntimeError, "unexpected array size");
  if (count) std::memcpy(view.data(), values, count * sizeof(T));
  return array;
}

// The coordinates of the outlines numbered in `rings`, as shapely polygons.
Ref polygons_of(Borrowed np, Borrowed shapely, const OutlineBatch& batch, const std::vector<size_t>& rings) {
  std::vector<double> xy;
  std::vector<Py_ssize_t> owner;
  for (size_t k = 0; k < rings.size(); ++k) {
    const size_t i = rings[k];
    xy.insert(xy.end(), batch.xy.begin() + 2 * batch.start[i], batch.xy.begin() + 2 * batch.start[i + 1]);
    owner.insert(owner.end(), batch.points(i), static_cast<Py_ssize_t>(k));
  }
  Ref shape = vl::check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(owner.size()), Py_ssize_t{2}));
  Ref coords = array_of(np, shape, "float64", xy.data(), xy.size());
  Ref count = vl::check(PyLong_FromSize_t(owner.size()));
  Ref indices = array_of(np, count, "intp", owner.data(), owner.size());
  Ref made = vl::call_kw(vl::getattr(shapely, "linearrings"), {coords}, {{"indices", indices}});
  return vl::call(vl::getattr(shapely, "polygons"), {made});
}

// The simplified outlines of the outlines numbered in `rings`, one per ring,
// an empty Ref where the outline stays as it was. Throws when a bulk call
// fails; the caller then simplifies one outline at a time.
std::vector<Ref> simplify_in_bulk(Borrowed np, Borrowed shapely, const OutlineBatch& batch,
                                  const std::vector<size_t>& rings) {
  Ref polygons = polygons_of(np, shapely, batch, rings);
  Ref tolerance = vl::check(PyFloat_FromDouble(kTolerance));
  Ref simplified =
      vl::call_kw(vl::getattr(shapely, "simplify"), {polygons, tolerance}, {{"preserve_topology", Py_True}});
  const auto types = integers_of(vl::call(vl::getattr(shapely, "get_type_id"), {simplified}));
  Ref exteriors = vl::call(vl::getattr(shapely, "get_exterior_ring"), {simplified});
  const auto counts = integers_of(vl::call(vl::getattr(shapely, "get_num_coordinates"), {exteriors}));
  Ref coordinates = vl::call(vl::getattr(shapely, "get_coordinates"), {exteriors});
  BufferView view(coordinates, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
  if (types.size() != rings.size() || counts.size() != rings.size() || view.itemsize() != 8 ||
      std::strcmp(view.format(), "d") != 0) {
    vl::raise(PyExc_RuntimeError, "unexpected result of the geometry library");
  }
  const auto* xy = static_cast<const double*>(view.data());
  const size_t available = static_cast<size_t>(view.bytes()) / (2 * sizeof(double));
  std::vector<Ref> result(rings.size());
  size_t offset = 0;
  for (size_t k = 0; k < rings.size(); ++k) {
    if (counts[k] < 0 || static_cast<size_t>(counts[k]) > available - offset) {
      vl::raise(PyExc_RuntimeError, "unexpected result of the geometry library");
    }
    const size_t n = static_cast<size_t>(counts[k]);
    const double* ring = xy + 2 * offset;
    offset += n;
    // Not a polygon, or fewer than three distinct points: the outline stays.
    if (types[k] != kPolygonType || n < 4) continue;
    const bool closed = ring[0] == ring[2 * (n - 1)] && ring[1] == ring[2 * (n - 1) + 1];
    result[k] = points_of(ring, closed ? n - 1 : n);
  }
  return result;
}

// Whether simplifying the ring of these `count` points keeps every point:
// the ring is strictly convex and each point lies clearly farther than the
// tolerance from the line through its two neighbours. In a convex ring every
// chord between two other points lies beyond that line, so no section of
// the Douglas-Peucker walk, and no ring end point, can be flattened; the
// simplifier then hands the ring back as it is. Rings that may lose a point
// are left to the geometry library.
bool keeps_every_point(const double* xy, size_t count) {
  if (count < 3) return false;
  // A clear margin over the tolerance covers the rounding of both sides' distances.
  constexpr double kClearly = kTolerance * 1.001;
  int turn = 0;
  int x_changes = 0;
  int y_changes = 0;
  double last_dx = 0.0;
  double last_dy = 0.0;
  for (size_t k = 0; k < count; ++k) {
    const double* prev = xy + 2 * ((k + count - 1) % count);
    const double* here = xy + 2 * k;
    const double* next = xy + 2 * ((k + 1) % count);
    // Relative to this point, so that the rounding follows the local lengths.
    const double ax = prev[0] - here[0], ay = prev[1] - here[1];
    const double bx = next[0] - here[0], by = next[1] - here[1];
    const double cross = ax * by - ay * bx;
    const int sign = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
    if (sign == 0 || (turn != 0 && sign != turn)) return false;
    turn = sign;
    const double chord = std::hypot(bx - ax, by - ay);
    if (!(std::fabs(cross) > kClearly * chord)) return false;
    // One turn around, not several: the edge directions change their sign
    // at most twice in each axis.
    const double dx = bx, dy = by;
    if (dx != 0.0) {
      if (last_dx != 0.0 && (dx > 0) != (last_dx > 0)) ++x_changes;
      last_dx = dx;
    }
    if (dy != 0.0) {
      if (last_dy != 0.0 && (dy > 0) != (last_dy > 0)) ++y_changes;
      last_dy = dy;
    }
  }
  return x_changes <= 2 && y_changes <= 2;
}

// The geometry module the parser was given (`sg`), when it is shapely's own.
Ref shapely_if_standard(Borrowed polygon_type) {
  Ref geometry = vl::import("shapely.geometry");
  if (!vl::getattr(geometry, VL_ID("Polygon")).is(polygon_type.get())) return Ref();
  return vl::import("shapely");
}

}  // namespace

void OutlineBatch::add(const double* xy_points, size_t count) {
  xy.insert(xy.end(), xy_points, xy_points + 2 * count);
  start.push_back(xy.size() / 2);
}

Ref OutlineBatch::points_list(size_t i) const { return points_of(xy.data() + 2 * start[i], points(i)); }

// ---------------------------------------------------------------------------
// Reading a hull

std::vector<double> hull_by_points(Borrowed polygon, double divisor) {
  Ref dpolygon = vl::call_method(polygon, VL_ID("to_dtype"));
  Ref hull = vl::call_method(dpolygon, VL_ID("each_point_hull"));
  Ref iterator = vl::check(PyObject_GetIter(hull.get()));
  std::vector<double> xy;
  while (Ref point = Ref::steal(PyIter_Next(iterator.get()))) {
    for (PyObject* name : {VL_ID("x"), VL_ID("y")}) {
      const double v = PyFloat_AsDouble(vl::getattr(point, name).get());
      if (v == -1.0 && PyErr_Occurred()) vl::throw_error();
      xy.push_back(v / divisor);
    }
  }
  if (PyErr_Occurred()) vl::throw_error();
  return xy;
}

namespace {

// The integer points of a documented point iterator (`each_point_hull`,
// `each_point_hole`), x and y alternating.
std::vector<std::int64_t> integer_points(Borrowed points) {
  Ref iterator = vl::check(PyObject_GetIter(points.get()));
  std::vector<std::int64_t> xy;
  while (Ref point = Ref::steal(PyIter_Next(iterator.get()))) {
    xy.push_back(integer(vl::getattr(point, VL_ID("x"))));
    xy.push_back(integer(vl::getattr(point, VL_ID("y"))));
  }
  if (PyErr_Occurred()) vl::throw_error();
  return xy;
}

// ---------------------------------------------------------------------------
// KLayout's polygon byte form
//
// KLayout's polygons hand out their contours as one byte string
// (`to_bytes`), read in one call instead of three per point. How that
// string is laid out is not documented, so it is read only after it has
// given exactly what the documented calls give on the test polygons below:
// once per process for each `to_bytes` method met. A missing method, a
// raising call or any difference leaves it unread for the process, and every
// polygon read from it is still checked against its documented point count
// and bounding box.

// The layout as we know it: a two-byte header, the number of contours, then
// per contour its point count and its points as pairs of 64-bit integers,
// the hull first, then the holes.
struct Contour {
  const unsigned char* points;
  size_t count;

  std::vector<std::int64_t> coordinates() const {
    std::vector<std::int64_t> xy(2 * count);
    if (count) std::memcpy(xy.data(), points, 8 * xy.size());
    return xy;
  }
};

// The contours of `encoded` (bytes, held by the caller while they are
// used); false for anything that does not fit the layout exactly.
bool decode(Borrowed encoded, std::vector<Contour>& contours) {
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(encoded.get()));
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
  auto u64 = [&](size_t at) {
    std::uint64_t v;
    std::memcpy(&v, data + at, 8);
    return v;
  };
  if (size < 10 || data[0] != 1 || data[1] != 0) return false;
  size_t at = 10;
  for (std::uint64_t c = u64(2); c > 0; --c) {
    if (at + 8 > size) return false;
    const std::uint64_t n = u64(at);
    if (n > (size - at - 8) / 16) return false;
    contours.push_back({data + at + 8, static_cast<size_t>(n)});
    at += 8 + 16 * n;
  }
  return at == size;
}

// The byte form of `polygon` through `to_bytes`, the method as its class
// holds it; an empty Ref when it raises an Exception or gives something other
// than bytes.
Ref byte_form(Borrowed to_bytes, Borrowed polygon) {
  Ref encoded;
  Ref failure = vl::capture_exception([&] { encoded = vl::call(to_bytes, {polygon}); });
  if (failure || !PyBytes_Check(encoded.get())) return Ref();
  return encoded;
}

// Whether the byte form of `polygon` holds exactly its documented hull and
// holes, in that order.
bool form_matches(Borrowed to_bytes, Borrowed polygon) {
  Ref encoded = byte_form(to_bytes, polygon);
  std::vector<Contour> contours;
  if (!encoded || !decode(encoded, contours)) return false;
  const long long holes = integer(vl::call_method(polygon, VL_ID("holes")));
  if (contours.size() != static_cast<size_t>(holes) + 1) return false;
  if (contours[0].coordinates() != integer_points(vl::call_method(polygon, VL_ID("each_point_hull")))) return false;
  for (long long h = 0; h < holes; ++h) {
    Ref index = vl::check(PyLong_FromLongLong(h));
    Ref hole = vl::call_method(polygon, VL_ID("each_point_hole"), {index});
    if (contours[static_cast<size_t>(h) + 1].coordinates() != integer_points(hole)) return false;
  }
  return true;
}

// A polygon's contours, in database units.
using Outline = std::vector<std::pair<int, int>>;
struct TestShape {
  Outline hull;
  std::vector<Outline> holes;
};

Outline regular_outline(int points, int radius) {
  Outline outline;
  for (int k = 0; k < points; ++k) {
    // Unevenly spaced and of uneven radius, so that no turn maps it onto itself.
    const double angle = 2.0 * M_PI * (k + 0.3 * (k % 3)) / points;
    const double r = radius * (1.0 - 0.2 * (k % 2));
    outline.emplace_back(static_cast<int>(std::lround(r * std::cos(angle))),
                         static_cast<int>(std::lround(r * std::sin(angle))));
  }
  return outline;
}

// The test polygons: hulls of several point counts, the last two with holes
// (one of them as many points as its hull).
std::vector<TestShape> test_shapes() {
  return {
      {{{0, 0}, {0, 3000}, {4000, 700}}, {}},
      {{{-500, -200}, {-500, 2000}, {5000, 2000}, {5000, -200}}, {}},
      {{{0, 0}, {0, 4000}, {1000, 4000}, {1000, 1000}, {3000, 1000}, {3000, 0}}, {}},
      {regular_outline(24, 30000), {}},
      {regular_outline(150, 90000), {}},
      {{{0, 0}, {0, 8000}, {10000, 8000}, {10000, 0}},
       {{{1000, 1000}, {1000, 3000}, {4000, 1000}}, {{5000, 4000}, {5000, 7000}, {9000, 7000}, {9000, 4000}}}},
      {{{0, 0}, {0, 6000}, {6000, 6000}, {6000, 0}}, {{{2000, 2000}, {2000, 3000}, {3000, 3000}, {3000, 2000}}}},
  };
}

Ref point_list(Borrowed point_type, const Outline& outline) {
  Ref list = new_list();
  for (const auto& [x, y] : outline) {
    Ref px = vl::check(PyLong_FromLong(x));
    Ref py = vl::check(PyLong_FromLong(y));
    append(list, vl::call(point_type, {px, py}));
  }
  return list;
}

// Whether the byte form agrees with the documented calls on every test
// polygon under every rotation code (four turns, each mirrored and not), at
// the origin and moved to negative and to large coordinates.
bool form_matches_on_test_polygons(Borrowed pya, Borrowed to_bytes) {
  Ref polygon_type = vl::getattr(pya, VL_ID("Polygon"));
  Ref point_type = vl::getattr(pya, VL_ID("Point"));
  Ref trans_type = vl::getattr(pya, VL_ID("Trans"));
  constexpr std::pair<long, long> kMoves[] = {{0, 0}, {-7654321, -1234567}, {2000000000, -2000000000}};
  for (const TestShape& shape : test_shapes()) {
    Ref polygon = vl::call(polygon_type, {point_list(point_type, shape.hull)});
    for (const Outline& hole : shape.holes) {
      vl::call_method(polygon, VL_ID("insert_hole"), {point_list(point_type, hole)});
    }
    for (long code = 0; code < 8; ++code) {
      for (const auto& [dx, dy] : kMoves) {
        Ref trans = vl::check(PyObject_CallFunction(trans_type.get(), "lOll", code % 4, code >= 4 ? Py_True : Py_False,
                                                    dx, dy));
        if (!form_matches(to_bytes, vl::call_method(polygon, VL_ID("transformed"), {trans}))) return false;
      }
    }
  }
  return true;
}

// The process's verdict on the byte form of one `to_bytes` method, kept in a
// static as refs.hpp's rule 5 allows for a verdict keyed by an object's
// identity: no binding is cached, since the method is looked up on every
// reader and the verdict is taken anew for any other one. The method is held
// by a strong reference so that no other object can take its identity while
// the verdict stands; that reference is never released (a static's
// destructor would run after the interpreter is gone).
struct FormVerdict {
  PyObject* method = nullptr;
  bool trusted = false;
};

FormVerdict& form_verdict() {
  static FormVerdict verdict;
  return verdict;
}

// Whether `hull` has the point count and the bounding box that `polygon`
// documents for its hull.
bool agrees_with(Borrowed polygon, const std::vector<std::int64_t>& hull) {
  const size_t n = hull.size() / 2;
  if (integer(vl::call_method(polygon, VL_ID("num_points_hull"))) != static_cast<long long>(n)) return false;
  std::int64_t left = hull[0], right = hull[0], bottom = hull[1], top = hull[1];
  for (size_t i = 1; i < n; ++i) {
    left = std::min(left, hull[2 * i]);
    right = std::max(right, hull[2 * i]);
    bottom = std::min(bottom, hull[2 * i + 1]);
    top = std::max(top, hull[2 * i + 1]);
  }
  Ref box = vl::call_method(polygon, VL_ID("bbox"));
  return integer(vl::getattr(box, VL_ID("left"))) == left && integer(vl::getattr(box, VL_ID("bottom"))) == bottom &&
         integer(vl::getattr(box, VL_ID("right"))) == right && integer(vl::getattr(box, VL_ID("top"))) == top;
}

// A box's corners (left, bottom, right, top), read from its documented
// attributes, which cost less than its byte form.
void box_corners(Borrowed box, long long corners[4]) {
  int i = 0;
  for (PyObject* name : {VL_ID("left"), VL_ID("bottom"), VL_ID("right"), VL_ID("top")}) {
    corners[i++] = integer(vl::getattr(box, name));
  }
}

}  // namespace

bool HullReader::form_trusted() {
  if (form_ != Form::Unknown) return form_ == Form::Trusted;
  form_ = Form::Refused;
  form_method_ = vl::getattr_optional(polygon_type_, VL_ID("to_bytes"));
  if (!form_method_) return false;
  FormVerdict& verdict = form_verdict();
  if (verdict.method != form_method_.get()) {
    bool trusted = false;
    // A test polygon that the documented calls fail on tells nothing about
    // the form: it stays unread.
    Ref failure = vl::capture_exception([&] { trusted = form_matches_on_test_polygons(pya_, form_method_); });
    (void)failure;
    Py_XSETREF(verdict.method, Py_NewRef(form_method_.get()));
    verdict.trusted = trusted;
  }
  if (verdict.trusted) form_ = Form::Trusted;
  return form_ == Form::Trusted;
}

void HullReader::refuse_form() {
  form_ = Form::Refused;
  FormVerdict& verdict = form_verdict();
  if (verdict.method == form_method_.get()) verdict.trusted = false;
}

HullReader::HullReader(Borrowed pya, double divisor)
    : pya_(Ref::borrow(pya.get())),
      polygon_type_(vl::getattr(pya, VL_ID("Polygon"))),
      box_type_(vl::getattr(pya, VL_ID("Box"))),
      divisor_(divisor) {}

void HullReader::read_shape(Borrowed shape, OutlineBatch& batch) {
  if (box_state_ != State::Points) {
    Ref box = vl::getattr(shape, VL_ID("box"));
    long long c[4];
    // Only a box with area: KLayout makes other polygons of empty and of flat ones.
    if (Py_TYPE(box.get()) == reinterpret_cast<PyTypeObject*>(box_type_.get())) {
      box_corners(box, c);
      if (c[0] < c[2] && c[1] < c[3]) {
        // The polygon of a box starts at its lower left corner and runs clockwise.
        const double l = static_cast<double>(c[0]) / divisor_, b = static_cast<double>(c[1]) / divisor_;
        const double r = static_cast<double>(c[2]) / divisor_, t = static_cast<double>(c[3]) / divisor_;
        const double xy[8] = {l, b, l, t, r, t, r, b};
        if (box_state_ == State::Unchecked) {
          // The first box is read both ways; the corners are used only if they agree.
          Ref polygon = vl::getattr(shape, VL_ID("polygon"));
          const bool same = hull_by_points(polygon, divisor_) == std::vector<double>(xy, xy + 8);
          box_state_ = same ? State::Fast : State::Points;
          if (!same) return read(polygon, batch);
        }
        batch.add(xy, 4);
        return;
      }
    }
  }
  Ref polygon = vl::getattr(shape, VL_ID("polygon"));
  read(polygon, batch);
}

bool HullReader::read_bytes(Borrowed polygon, OutlineBatch& batch) {
  Ref encoded = byte_form(form_method_, polygon);
  std::vector<Contour> contours;
  if (!encoded || !decode(encoded, contours)) {
    refuse_form();
    return false;
  }
  // A polygon with holes is read point by point: which contour is its hull
  // cannot be checked cheaply (a hole may share the hull's point count and
  // reach its bounding box).
  if (contours.size() != 1 || contours[0].count == 0) return false;
  const std::vector<std::int64_t> hull = contours[0].coordinates();
  if (!agrees_with(polygon, hull)) {
    refuse_form();
    return false;
  }
  std::vector<double> xy(hull.size());
  for (size_t i = 0; i < hull.size(); ++i) xy[i] = static_cast<double>(hull[i]) / divisor_;
  batch.add(xy.data(), xy.size() / 2);
  return true;
}

void HullReader::read(Borrowed polygon, OutlineBatch& batch) {
  if (Py_TYPE(polygon.get()) == reinterpret_cast<PyTypeObject*>(polygon_type_.get()) && form_trusted() &&
      read_bytes(polygon, batch)) {
    return;
  }
  const std::vector<double> xy = hull_by_points(polygon, divisor_);
  batch.add(xy.data(), xy.size() / 2);
}

// ---------------------------------------------------------------------------
// Simplification

Ref simplify_polygon(FunctionObject* fn, Borrowed points, double tolerance) {
  Ref sg = vl::global(fn, VL_ID("sg"));
  Ref polygon_type = vl::getattr(sg, VL_ID("Polygon"));
  Ref simplified;
  Ref failure = vl::capture_exception([&] {
    Ref polygon = vl::call(polygon_type, {points});
    Ref tol = vl::check(PyFloat_FromDouble(tolerance));
    Ref result = vl::call_kw(vl::getattr(polygon, VL_ID("simplify")), {},
                             {{"tolerance", tol}, {"preserve_topology", Py_True}});
    if (!is_instance(result, polygon_type)) return;
    Ref exterior = vl::getattr(result, VL_ID("exterior"));
    Ref ring = list_of(vl::getattr(exterior, VL_ID("coords")));
    if (PyList_GET_SIZE(ring.get()) < 4) return;
    simplified = ring;
  });
  (void)failure;
  return simplified;
}

Ref without_closing_point(Borrowed given) {
  PyObject* ring = given.get();
  const Py_ssize_t n = PyList_GET_SIZE(ring);
  if (equals(PyList_GET_ITEM(ring, 0), PyList_GET_ITEM(ring, n - 1))) return vl::check(PyList_GetSlice(ring, 0, n - 1));
  return Ref::borrow(ring);
}

std::vector<Ref> outlines_of(FunctionObject* fn, const OutlineBatch& batch, bool simplify) {
  const size_t count = batch.size();
  std::vector<Ref> result(count);
  if (simplify && count > 0) {
    Ref sg = vl::global(fn, VL_ID("sg"));
    Ref polygon_type = vl::getattr(sg, VL_ID("Polygon"));
    std::vector<size_t> rings;  // the outlines to simplify
    std::vector<Ref> bulk;
    if (Ref shapely = shapely_if_standard(polygon_type)) {
      // Fewer than three points make no ring (and none an empty polygon):
      // those outlines stay as they were, as do rings that keep every point.
      for (size_t i = 0; i < count; ++i) {
        const bool kept = keeps_every_point(batch.xy.data() + 2 * batch.start[i], batch.points(i));
        if (batch.points(i) >= 3 && !kept) rings.push_back(i);
      }
      Ref np = vl::global(fn, VL_ID("np"));
      Ref failure = vl::capture_exception([&] {
        if (!rings.empty()) bulk = simplify_in_bulk(np, shapely, batch, rings);
      });
      (void)failure;
    } else {
      for (size_t i = 0; i < count; ++i) rings.push_back(i);
    }
    for (size_t k = 0; k < rings.size(); ++k) {
      const size_t i = rings[k];
      if (!bulk.empty()) {
        result[i] = std::move(bulk[k]);
        continue;
      }
      // One at a time: another geometry library, or a bulk call failed.
      Ref points = batch.points_list(i);
      Ref ring = simplify_polygon(fn, points, kTolerance);
      result[i] = ring ? without_closing_point(ring) : points;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!result[i]) result[i] = batch.points_list(i);
  }
  return result;
}

}  // namespace solidview

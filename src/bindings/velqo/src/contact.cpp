// Contact and the range finder: velqo.Contact, the contact settings of
// SimulationConfig, the bodies of AgentSpec, walls, obstacles and contacts of
// a Simulation, velqo.Lidar and Simulation.scan.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bindings.hpp"
#include "velqo/sim/contact.hpp"
#include "velqo/sim/occupancy_grid.hpp"
#include "velqo/sim/range_finder.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

// A positive finite length [m], or ValueError naming the attribute.
double checked_length(double metres, const char* name) {
  // Written as a negated comparison because NaN compares false with everything: metres <= 0.0
  // would let it through. The second test is there for +infinity, which is above 0. So 0.45
  // passes, while 0.0, -1.0, nan and inf all raise.
  if (!(metres > 0.0) || !std::isfinite(metres)) {
    throw py::value_error(std::string(name) + " must be a positive finite length [m], got " +
                          py::repr(py::float_(metres)).cast<std::string>());
  }
  // Handed back unchanged so that a setter or an initialiser can check and use the value in one
  // expression; on refusal nothing has been assigned and the old length stays.
  return metres;
}

void bind_contact_settings(py::module_& m) {
  py::enum_<Contact>(m, "Contact",
                     "What a simulation does where bodies touch: Off (the default: bodies "
                     "pass through), End (touching agents are marked collided) or Bounce "
                     "(rigid-body impulses).")
      .value("Off", Contact::kOff)
      .value("End", Contact::kEnd)
      .value("Bounce", Contact::kBounce);
  // Borrows the type object already in the module and adds attributes to it; no second class is
  // made. The attribute must exist by now, or m.attr raises AttributeError during import, and the
  // cast itself does not check that it is the right class.
  auto config = py::reinterpret_borrow<py::class_<SimulationConfig>>(m.attr("SimulationConfig"));
  config
      .def_readwrite("contact", &SimulationConfig::contact,
                     "Contact.Off (default), Contact.End or Contact.Bounce")
      .def_property(
          "restitution", [](const SimulationConfig& c) { return c.restitution; },
          [](SimulationConfig& c, double value) {
            // Both ends are allowed, and the negated form also refuses NaN. The throw comes before
            // the assignment, so a refused value leaves the config as it was.
            if (!(value >= 0.0 && value <= 1.0)) {
              throw py::value_error("SimulationConfig.restitution must be in [0, 1], got " +
                                    py::repr(py::float_(value)).cast<std::string>());
            }
            c.restitution = value;
          },
          "[-] in [0, 1]: 0 stops bodies together, 1 bounces fully (Contact.Bounce)")
      .def_property(
          "contact_friction", [](const SimulationConfig& c) { return c.contact_friction; },
          [](SimulationConfig& c, double value) {
            // There is no upper bound but finiteness, so a coefficient above 1 such as 1.3 is
            // accepted. NaN fails the first test and +infinity the second.
            if (!(value >= 0.0) || !std::isfinite(value)) {
              throw py::value_error(
                  "SimulationConfig.contact_friction must be a finite number >= 0, got " +
                  py::repr(py::float_(value)).cast<std::string>());
            }
            c.contact_friction = value;
          },
          "[-] Coulomb coefficient between bodies and against walls, >= 0");
  auto spec = py::reinterpret_borrow<py::class_<AgentSpec>>(m.attr("AgentSpec"));
  spec.def_property(
          "body_length", [](const AgentSpec& s) { return s.body_length; },
          [](AgentSpec& s, double v) {
            s.body_length = checked_length(v, "AgentSpec.body_length");
          },
          "[m] of the body rectangle centred on the reference point; 0.45 for the default car")
      .def_property(
          "body_width", [](const AgentSpec& s) { return s.body_width; },
          [](AgentSpec& s, double v) { s.body_width = checked_length(v, "AgentSpec.body_width"); },
          "[m] of the body rectangle; 0.22 for the default car");
}

void bind_contact_record(py::module_& m) {
  py::class_<ContactRecord>(m, "ContactRecord",
                            "One touching pair at the end of a step: agent, and other (another "
                            "agent's index, WALL with wall the wall segment's index, or "
                            "OBSTACLE with obstacle the obstacle's index).")
      .def_readonly("step", &ContactRecord::step, "the step it was found at the end of")
      .def_readonly("agent", &ContactRecord::agent, "the pair's lower agent index")
      .def_readonly("other", &ContactRecord::other, "the other agent, WALL or OBSTACLE")
      .def_readonly("wall", &ContactRecord::wall, "the wall segment's index, or -1")
      .def_readonly("obstacle", &ContactRecord::obstacle, "the obstacle's index, or -1")
      .def_readonly("x", &ContactRecord::x, "[m] the deepest point, world frame")
      .def_readonly("y", &ContactRecord::y, "[m]")
      .def_readonly("normal_x", &ContactRecord::normal_x, "[-] unit normal, agent to other")
      .def_readonly("normal_y", &ContactRecord::normal_y, "[-]")
      .def_readonly("depth", &ContactRecord::depth, "[m] overlap before the contact stage")
      .def_readonly("impulse", &ContactRecord::impulse,
                    "[N s] normal impulse on the other; 0 under Contact.End")
      .def_readonly_static("WALL", &ContactRecord::kWall)
      .def_readonly_static("OBSTACLE", &ContactRecord::kObstacle)
      .def("__repr__", [](const ContactRecord& r) {
        std::ostringstream out;
        // Keeps the numbers in Python's form whatever global C++ locale the process has set: a
        // decimal point and no digit grouping, so step 12000 never prints as 12,000.
        out.imbue(std::locale::classic());
        out << "ContactRecord(step=" << r.step << ", agent=" << r.agent << ", other=";
        // One field tells three cases apart: an index from 0 up is another agent, and the WALL and
        // OBSTACLE markers have to stay negative for this test to hold. Whatever is neither an
        // agent nor WALL prints as an obstacle, so a further marker would need its own branch
        // here.
        if (r.other >= 0) {
          out << r.other;
        } else if (r.other == ContactRecord::kWall) {
          out << "WALL, wall=" << r.wall;
        } else {
          out << "OBSTACLE, obstacle=" << r.obstacle;
        }
        // The stream's default of six significant digits applies, so a depth of 0.0123456789 shows
        // as 0.0123457: this text is for reading, and the fields hold the full values.
        out << ", depth=" << r.depth << ", impulse=" << r.impulse << ")";
        return out.str();
      });
}

std::vector<Segment> walls_from_array(const py::object& walls) {
  // Accepts whatever numpy can turn into doubles, such as nested lists or integer arrays,
  // converting to contiguous row order where needed. A failed conversion raises numpy's own
  // exception here.
  const auto array = py::array_t < double, py::array::c_style | py::array::forcecast > (walls);
  // The number of dimensions is tested first so that shape(1) is asked only of a 2-D array. An
  // array of shape (0, 4) passes and gives no walls, whereas a plain empty list is 1-D and is
  // refused.
  if (array.ndim() != 2 || array.shape(1) != 4) {
    throw py::value_error("set_walls: walls must have shape (K, 4) [x0, y0, x1, y1] in metres");
  }
  std::vector<Segment> out(static_cast<std::size_t>(array.shape(0)));
  for (py::ssize_t k = 0; k < array.shape(0); ++k) {
    out[static_cast<std::size_t>(k)] =
        Segment{array.at(k, 0), array.at(k, 1), array.at(k, 2), array.at(k, 3)};
  }
  return out;
}

// Takes both views of one map, the framed cells for scans and the wall segments for bodies, and
// hands them over in a single call. All the Python code of the map (cells, origin, resolution,
// walls) has run before the simulation's set_map is entered, so an exception from it leaves the
// simulation untouched.
void set_map(Simulation& sim, const py::object& map) {
  bindings::MapGrid framed = bindings::map_grid_of(map, "set_map");
  try {
    // The pose passed is that of the image's own corner, not of the frame around it; the grid
    // already carries the one-cell shift.
    sim.set_map(std::move(framed.grid), framed.x0, framed.y0, framed.yaw,
                walls_from_array(map.attr("walls")()));
  } catch (const std::invalid_argument& error) {
    // Only std::invalid_argument is renamed here. The ValueError that walls_from_array throws is
    // another C++ type and passes through with its own text.
    throw py::value_error(std::string("set_map: ") + error.what());
  }
}

void bind_walls_and_contacts(py::module_& m) {
  auto simulation = py::reinterpret_borrow<py::class_<Simulation>>(m.attr("Simulation"));
  simulation
      .def(
          "set_walls",
          [](Simulation& sim, const py::object& walls) { sim.set_walls(walls_from_array(walls)); },
          py::arg("walls"),
          "The walls bodies meet under contact: an array (K, 4) of segments [x0, y0, x1, y1] "
          "[m]; replaces any before.")
      .def(
          "set_track",
          [](Simulation& sim, const py::object& track) {
            // The segments are complete before set_walls is called, so a track that is refused
            // leaves the former walls in place.
            sim.set_walls(bindings::track_walls(track));
          },
          py::arg("track"),
          "The walls of a track (velqo.load_track): its left and right boundaries as closed "
          "polylines; replaces any walls before.")
      .def("set_map", &set_map, py::arg("map"),
           "A map (velqo.load_map): its blocked cells, which scans walk cell by cell, and its "
           "walls (velqo.OccupancyMap.walls), which bodies meet; replaces any walls before.")
      .def(
          "walls",
          [](const Simulation& sim) {
            // A new array on each call, so writing to it does not move the walls. With no walls
            // its shape is (0, 4), which set_walls takes back.
            py::array_t<double> out({static_cast<py::ssize_t>(sim.walls().size()), py::ssize_t{4}});
            // The dimension count is checked once here and the element accesses below are not
            // checked at all, so the loop must stay within K rows and 4 columns.
            auto view = out.mutable_unchecked<2>();
            for (std::size_t k = 0; k < sim.walls().size(); ++k) {
              const Segment& w = sim.walls()[k];
              const auto row = static_cast<py::ssize_t>(k);
              view(row, 0) = w.x0;
              view(row, 1) = w.y0;
              view(row, 2) = w.x1;
              view(row, 3) = w.y1;
            }
            return out;
          },
          "The walls as an array (K, 4) [x0, y0, x1, y1] [m].")
      .def(
          "add_obstacle",
          [](Simulation& sim, double x, double y, double yaw, double length, double width) {
            // Body is given half extents while Python gives full ones: a box of 0.5 by 0.3 becomes
            // 0.25 and 0.15. The check runs before the halving so that an error quotes the
            // caller's number, and length is checked before width.
            return sim.add_obstacle(Body{x, y, yaw, 0.5 * checked_length(length, "length"),
                                         0.5 * checked_length(width, "width")});
          },
          py::arg("x"), py::arg("y"), py::arg("yaw"), py::arg("length"), py::arg("width"),
          "A fixed box of infinite mass centred at (x, y) [m], its length along yaw [rad]; "
          "returns its index.")
      .def(
          "contacts", [](const Simulation& sim) { return sim.contacts(); },
          "Every ContactRecord since the last reset, in the order found.")
      .def("collided", &Simulation::collided, py::arg("agent"),
           "Whether the agent touched anything at the end of the last step.");
}

void bind_lidar(py::module_& m) {
  py::class_<LidarSpec>(m, "Lidar",
                        "A planar range finder: beams fanned over fov [rad] centred on the "
                        "heading (beam i at -fov/2 + i fov/(beams - 1)), ranges [m] to the "
                        "first wall or other body, max_range where nothing is met; "
                        "noise_std [m] of Gaussian noise from each agent's own stream; "
                        "mounted mount_x [m] ahead of the reference point.")
      .def(py::init([](std::int64_t beams, double fov, double max_range, double noise_std,
                       double mount_x) {
             LidarSpec spec{beams, fov, max_range, noise_std, mount_x};
             try {
               // Checked once at construction; the fields are bound read-only, so a Lidar cannot
               // be changed from Python into a spec that was not validated.
               validate(spec);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
             return spec;
           }),
           py::arg("beams") = 1080, py::arg("fov") = 4.71238898, py::arg("max_range") = 10.0,
           py::arg("noise_std") = 0.0, py::arg("mount_x") = 0.0)
      .def_readonly("beams", &LidarSpec::beams)
      .def_readonly("fov", &LidarSpec::fov, "[rad]")
      .def_readonly("max_range", &LidarSpec::max_range, "[m]")
      .def_readonly("noise_std", &LidarSpec::noise_std, "[m]")
      .def_readonly("mount_x", &LidarSpec::mount_x, "[m]")
      .def(
          "angles",
          [](const LidarSpec& spec) {
            py::array_t<double> out(static_cast<py::ssize_t>(spec.beams));
            auto view = out.mutable_unchecked<1>();
            // With the defaults, the formula in the class docstring puts beam 0 at -2.356 rad and
            // beam 1079 at +2.356 rad, with steps of 4.71238898 / 1079, about 0.00437 rad.
            for (std::int64_t i = 0; i < spec.beams; ++i) view(i) = beam_angle(spec, i);
            return out;
          },
          "Each beam's angle from the heading [rad].")
      .def(
          "__reduce__",
          [](const py::object& self) {
            // Rebuilt by its constructor, which checks the fields again.
            const auto& s = self.cast<const LidarSpec&>();
            // The arguments are positional, so their order must match the constructor's: a new
            // field has to be added in both places. Rebuilding by a call of the class also suits
            // def_construction_guard, which refuses a bare __new__.
            return py::make_tuple(py::type::of(self), py::make_tuple(s.beams, s.fov, s.max_range,
                                                                     s.noise_std, s.mount_x));
          },
          "Pickles and copies rebuild the Lidar through its constructor.")
      .def("__repr__", [](const LidarSpec& s) {
        // Python's repr of a float has enough digits to read back as the same double, so the text
        // can be evaluated to an equal Lidar. std::to_string would cut 4.71238898 to 4.712389.
        const auto real = [](double v) { return py::repr(py::float_(v)).cast<std::string>(); };
        return "Lidar(beams=" + std::to_string(s.beams) + ", fov=" + real(s.fov) +
               ", max_range=" + real(s.max_range) + ", noise_std=" + real(s.noise_std) +
               ", mount_x=" + real(s.mount_x) + ")";
      });
  // scan is added here, after the Lidar class, so that its generated signature shows the Python
  // name of its argument.
  auto simulation = py::reinterpret_borrow<py::class_<Simulation>>(m.attr("Simulation"));
  simulation.def(
      "scan",
      [](Simulation& sim, const LidarSpec& lidar) {
        py::array_t<double> out(
            {static_cast<py::ssize_t>(sim.agent_count()), static_cast<py::ssize_t>(lidar.beams)});
        // Writes straight into the new array's memory, which is contiguous and row by row: for 2
        // agents and 1080 beams that is 2160 doubles, with agent 1's row starting at 1080. The
        // shape above must therefore match what scan fills.
        sim.scan(lidar, out.mutable_data());
        return out;
      },
      py::arg("lidar"),
      "Every agent's scan from its current state: an array (agents, beams) of ranges [m].");
}

}  // namespace

namespace velqo::bindings {

// The closed boundaries of a track-like object (arrays x, y, tangent_x,
// tangent_y and width, or width_left and width_right where they differ) as
// wall segments: the left boundary's, then the right's.
std::vector<Segment> track_walls(const py::object& track) {
  const auto column = [&](const char* name) {
    return py::array_t < double, py::array::c_style | py::array::forcecast > (track.attr(name));
  };
  const auto x = column("x"), y = column("y"), tx = column("tangent_x"), ty = column("tangent_y");
  // Both attributes are needed. A track with only one of them is read through width, as if it had
  // neither.
  const bool sided = py::hasattr(track, "width_left") && py::hasattr(track, "width_right");
  const auto left_width = sided ? column("width_left") : column("width");
  const auto right_width = sided ? column("width_right") : column("width");
  // A width of 2.0 puts each boundary 1.0 from the centre line, while width_left 1.2 and
  // width_right 0.8 are already distances from it and are used whole.
  const double side_share = sided ? 1.0 : 0.5;  // a full width is shared by both sides
  const py::ssize_t n = x.size();
  // Every column is compared with x because point below indexes them all with the same k. Three
  // points are the fewest that enclose an area.
  if (n < 3 || y.size() != n || tx.size() != n || ty.size() != n || left_width.size() != n ||
      right_width.size() != n) {
    throw py::value_error(
        "set_track: track must have x, y, tangent_x, tangent_y and width arrays "
        "of one length, at least 3");
  }
  std::vector<Segment> walls;
  walls.reserve(static_cast<std::size_t>(2 * n));
  // The left boundary fills indices 0 to n - 1 and the right one n to 2n - 1, so with 100 points
  // wall 130 is the right side's segment from point 30 to point 31.
  for (const double side : {1.0, -1.0}) {
    const auto& width = side > 0 ? left_width : right_width;
    const auto point = [&](py::ssize_t k) {
      const double w = width.at(k);
      // Throws from inside the loop, NaN included, and the partly filled list is dropped with it,
      // so no caller sees half a track.
      if (!(w > 0.0) || !std::isfinite(w)) {
        throw py::value_error("set_track: a track's widths must be positive and finite");
      }
      const double half = side * side_share * w;
      // (-ty, tx) is the tangent turned a quarter turn to the left, and a negative half goes
      // right. At (5, 2) with tangent (1, 0) and a shared width of 2.0 the points are (5, 3) and
      // (5, 1). The tangent is not normalised here, so the offset equals the width only for unit
      // tangents.
      return std::pair<double, double>{x.at(k) - ty.at(k) * half, y.at(k) + tx.at(k) * half};
    };
    for (py::ssize_t k = 0; k < n; ++k) {
      // The modulo closes the loop by joining point n - 1 to point 0. A track that repeats its
      // first point at the end would get a closing segment of zero length.
      const auto a = point(k), b = point((k + 1) % n);
      walls.push_back(Segment{a.first, a.second, b.first, b.second});
    }
  }
  return walls;
}

// A map (velqo.load_map): its blocked cells with a frame of blocked cells
// around them, so that scans stop at the image's edge as contact does, in the
// map's own frame (cell (0, 0) of the image at its origin).
MapGrid map_grid_of(const py::object& map, const char* function) {
  // Converted to bytes, so a boolean array arrives as 0 and 1.
  const auto cells = py::array_t < std::uint8_t,
             py::array::c_style | py::array::forcecast > (map.attr("cells")());
  if (cells.ndim() != 2 || cells.shape(0) < 1 || cells.shape(1) < 1) {
    throw py::value_error(std::string(function) +
                          ": map.cells() must be a 2-D array of (rows, columns)");
  }
  const py::ssize_t rows = cells.shape(0), columns = cells.shape(1);
  // Starts with every cell blocked, and the loop then overwrites all but the outer ring. An image
  // of 3 rows and 4 columns gives 5 by 6, or 30 cells.
  std::vector<std::uint8_t> framed(static_cast<std::size_t>((rows + 2) * (columns + 2)), 1);
  for (py::ssize_t r = 0; r < rows; ++r) {
    for (py::ssize_t c = 0; c < columns; ++c) {
      // One row down and one column in, with rows now columns + 2 long. For 4 columns, cell (0, 0)
      // lands at 7 and cell (2, 3) at 3 * 6 + 4 = 22, leaving 23 as that row's frame cell.
      framed[static_cast<std::size_t>((r + 1) * (columns + 2) + c + 1)] = cells.at(r, c);
    }
  }
  // Read as x, y and yaw, in that order; anything but a sequence of three numbers fails the cast.
  const auto origin = map.attr("origin").cast<std::tuple<double, double, double>>();
  const double resolution = map.attr("resolution").cast<double>();
  const double x0 = std::get<0>(origin), y0 = std::get<1>(origin);
  try {
    // The grid takes columns before rows. Its corner moves back by one cell to make room for the
    // frame: with x0 = -1.0 and a resolution of 0.05 it starts at -1.05, so image cell (0, 0)
    // stays at the origin. The pose returned beside it keeps the unshifted x0 and y0, and the yaw
    // is left to the caller.
    return MapGrid{OccupancyGrid(columns + 2, rows + 2, resolution, x0 - resolution,
                                 y0 - resolution, std::move(framed)),
                   x0, y0, std::get<2>(origin)};
  } catch (const std::invalid_argument& error) {
    throw py::value_error(std::string(function) + ": " + error.what());
  }
}

void def_contact(py::module_& m) {
  bind_contact_settings(m);
  // Before bind_walls_and_contacts, whose contacts method returns these records and would
  // otherwise show the C++ name in its signature.
  bind_contact_record(m);
  bind_walls_and_contacts(m);
  bind_lidar(m);
}

}  // namespace velqo::bindings

// The parameters of a built model as Python sees them: a copy whose fields
// cannot be assigned. A model validated its parameters and recorded their
// digest when it was created; changing them afterwards would change the
// trajectory behind the manifest's back, or skip validation altogether.
#include <string>

#include "bindings.hpp"
#include "velqo/params.hpp"
#include "velqo/params_table.hpp"
#include "velqo/tyre.hpp"

namespace py = pybind11;
using namespace velqo;

namespace {

constexpr const char* kFixedMessage =
    "a model's parameters are fixed at creation; copy them (copy.copy(model.params)), change "
    "the copy and create a new model with VehicleModel.create()";

struct FrozenTyreCoefficients : TyreCoefficients {
  explicit FrozenTyreCoefficients(const TyreCoefficients& t) : TyreCoefficients(t) {}
};

struct FrozenVehicleParams : VehicleParams {
  explicit FrozenVehicleParams(const VehicleParams& p) : VehicleParams(p) {}
};

template <class Class>
void refuse_assignment(Class& cls) {
  cls.def("__setattr__", [](const py::handle&, const py::str&,
                            const py::handle&) { throw py::attribute_error(kFixedMessage); })
      .def("__delattr__",
           [](const py::handle&, const py::str&) { throw py::attribute_error(kFixedMessage); });
}

// A tyre set reads as a frozen copy, not as a view that could be assigned
// through; the other fields are plain values already.
template <class Row>
void def_frozen_tyre_set(py::class_<FrozenVehicleParams, VehicleParams>&, const Row&) {}
void def_frozen_tyre_set(py::class_<FrozenVehicleParams, VehicleParams>& params,
                         const TyreSetField& row) {
  params.def_property_readonly(
      row.name,
      [member = row.member](const FrozenVehicleParams& p) {
        return FrozenTyreCoefficients(p.*member);
      },
      row.doc);
}

}  // namespace

namespace velqo::bindings {

void def_fixed_params(py::module_& m) {
  py::class_<FrozenTyreCoefficients, TyreCoefficients> tyre(
      m, "FrozenTyreCoefficients",
      "TyreCoefficients of a built model: readable, not assignable. copy.copy() gives a "
      "TyreCoefficients that is.");
  refuse_assignment(tyre);

  py::class_<FrozenVehicleParams, VehicleParams> params(
      m, "FrozenVehicleParams",
      "VehicleParams of a built model: readable, not assignable, because a model's parameters "
      "are fixed at creation. copy.copy() gives a VehicleParams that is.");
  for_each_params_field([&params](const auto& row) { def_frozen_tyre_set(params, row); });
  refuse_assignment(params);
}

py::object fixed_params_of(const VehicleParams& params) {
  return py::cast(FrozenVehicleParams(params));
}

}  // namespace velqo::bindings

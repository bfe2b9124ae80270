// The _velqo extension module: every bound area, in registration order.
#include "bindings.hpp"

PYBIND11_MODULE(_velqo, m) {
  using namespace velqo::bindings;
  // The order matters: pybind11 converts default arguments while a function is being defined, so a
  // type used as a default must be registered by an earlier call, or the import fails.
  def_core_basics(m);
  def_tyres(m);
  def_core_types(m);
  def_field_names(m);
  def_simulation(m);
  def_native_policy(m);
  def_param_array(m);
  def_state_arrays(m);
  def_model_layout(m);
  def_linearization(m);
  def_rollout(m);
  def_step_check(m);
  def_derivatives(m);
  def_hessians(m);
  def_track_following(m);
  def_race_dicts(m);
  def_external_driving(m);
  def_contact(m);
  def_manoeuvres(m);
  def_follow_track(m);
  def_trajectory_hash(m);
  def_pickling(m);
  def_errors();
  def_construction_guard(m);
}

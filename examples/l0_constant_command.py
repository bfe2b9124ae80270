"""Steps a kinematic model for 1 s at 1 kHz under a constant command."""

import velqo

model = velqo.VehicleModel.create(velqo.Tier.L0_Kinematic, velqo.VehicleParams())
state = velqo.VehicleState()
command = velqo.DriveInput(steer_cmd=0.1, accel_cmd=1.0)
for _ in range(1000):
    model.step(state, command, 0.001)
print(state)

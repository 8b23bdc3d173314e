package ifneeded rechan 1.0 {load {} rechan}

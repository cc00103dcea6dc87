# registry, gathering, process and runtime collectors (target pde_metrics_core)

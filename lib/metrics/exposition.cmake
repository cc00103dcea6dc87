# exposition formats, negotiation, gzip, HTTP handler (target pde_metrics, links pde_metrics_core)

# Generated from the built module by tests/stubgen.py: do not edit; regenerate with
#   .venv/bin/python tests/stubgen.py --write
import logging
import olvane.caseloom.main
import olvane.caseloom.runtime

executer: olvane.caseloom.runtime.Executer
runtime: olvane.caseloom.runtime.Runtime
logger: logging.Logger
CLI_DESCRIPTION: str

class Pelorin(olvane.caseloom.main.Caseloom):
    def run(self, testable, uid=..., reporter=..., ids=..., uids=..., groups=..., pdb=..., step_debug=..., loglevel=..., random=..., random_seed=..., max_failures=..., pause_on=..., datafile=..., pts_golden_config=..., pts_features=..., trigger_datafile=..., pts_datafile=..., verification_datafile=..., verification_uids=..., trigger_uids=..., verification_groups=..., trigger_groups=..., config_datafile=..., mapping_datafile=..., subsection_datafile=..., debug_plugin=..., filetransfer_protocol=..., tgn_skip_configuration=..., tgn_enable=..., tgn_traffic_convergence_threshold=..., tgn_reference_rate_threshold=..., tgn_first_sample_threshold=..., tgn_disable_traffic_post_execution=..., tgn_traffic_loss_recovery_threshold=..., tgn_traffic_loss_tolerance_percentage=..., tgn_enable_traffic_loss_check=..., tgn_config_post_device_config=..., tgn_profile_snapshot_threshold=..., tgn_routing_threshold=..., tgntcl_enable_arp=..., tgntcl_learn_after_n_samples=..., tgntcl_stream_sample_rate_percentage=..., tgntcl_wait_multiplier=..., tgn_port_list=..., tgn_disable_load_configuration=..., tgn_disable_assign_ports=..., tgn_load_configuration_time=..., tgn_assign_ports_time=..., tgn_disable_start_protocols=..., tgn_protocols_convergence_time=..., tgn_stop_protocols_time=..., tgn_disable_regenerate_traffic=..., tgn_regenerate_traffic_time=..., tgn_disable_apply_traffic=..., tgn_apply_traffic_time=..., tgn_disable_send_arp=..., tgn_arp_wait_time=..., tgn_disable_send_ns=..., tgn_ns_wait_time=..., tgn_disable_start_traffic=..., tgn_steady_state_convergence_time=..., tgn_stop_traffic_time=..., tgn_remove_configuration=..., tgn_remove_configuration_time=..., tgn_disable_clear_statistics=..., tgn_clear_stats_time=..., tgn_disable_check_traffic_loss=..., tgn_traffic_outage_tolerance=..., tgn_traffic_loss_tolerance=..., tgn_traffic_rate_tolerance=..., tgn_check_traffic_streams=..., tgn_traffic_streams_data=..., tgn_stabilization_interval=..., tgn_stabilization_iteration=..., tgn_golden_profile=..., tgn_disable_profile_clear_stats=..., tgn_view_create_interval=..., tgn_view_create_iteration=..., tgn_disable_tracking_filter=..., tgn_disable_port_pair_filter=..., tgn_profile_traffic_loss_tolerance=..., tgn_profile_rate_loss_tolerance=..., tgn_logfile=..., processors=..., devices=..., **script_args): ...
    def configure_parser(self, commandline, parser, legacy): ...

def main(testable=..., **kwargs): ...

def pelorinRun(testscript=..., *args, max_runtime=..., **kwargs): ...

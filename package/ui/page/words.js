// Plain words for the states and codes the daemon and the methods answer with.

export const PROVIDERS = [
  {id: 'tailscale', name: 'Tailscale', product: 'tailscale'},
  {id: 'netbird', name: 'NetBird', product: 'netbird'},
  {id: 'cloudflare', name: 'Cloudflare Tunnel', product: 'cloudflared'},
  {id: 'ipv6', name: 'IPv6', product: null},
];

export const PRODUCTS = [
  {id: 'tailscale', name: 'Tailscale'},
  {id: 'netbird', name: 'NetBird'},
  {id: 'cloudflared', name: 'cloudflared (Cloudflare Tunnel)'},
];

export function providerName(id) {
  return PROVIDERS.find((p) => p.id === id)?.name ?? id;
}

// A state in words, with a symbol so that it is never told by colour alone.
const STATES = {
  'connected': ['✔', 'Connected', 'good'],
  'connecting': ['…', 'Connecting', 'busy'],
  'needs-login': ['!', 'Waiting for you to sign in', 'attention'],
  'needs-machine-auth': ['!', 'Waiting for the tailnet administrator to approve this NAS', 'attention'],
  'disconnecting': ['…', 'Disconnecting', 'busy'],
  'stopping': ['…', 'Stopping', 'busy'],
  'unknown': ['?', 'State unknown for the moment', 'attention'],
  'failed': ['✖', 'Failed', 'bad'],
  'disconnected': ['○', 'Not connected', 'idle'],
};

export function stateWords(state) {
  const [symbol, words, tone] = STATES[state] ?? ['?', state || 'Unknown', 'attention'];
  return {symbol, words, tone};
}

// States in which something is on its way, so the page looks again soon.
export const MOVING = new Set(['connecting', 'needs-login', 'needs-machine-auth', 'disconnecting', 'stopping', 'unknown']);

// Codes of failures and conditions, as the daemon and the methods give them: one table, each
// text said once, naming the field to correct where there is one. The page never shows a code.
const CODES = {
  // Connections
  binary_required: 'Download its client program first (Client programs, below).',
  connect_busy: 'A connection is still starting; try again shortly.',
  disconnect_busy: 'A connection is still stopping; try again shortly.',
  connect_canceled: 'The connection was cancelled before it finished starting.',
  connection_enabled: 'Disconnect first; then its settings can be forgotten.',
  start_failed: 'The connection could not be started.',
  stop_failed: 'The connection did not stop cleanly.',
  login_denied: 'The sign-in was refused.',
  login_url_rejected: 'The provider offered a sign-in page this NAS does not trust.',
  login_url_timeout: 'The provider did not offer a sign-in page in time.',
  login_wait_timeout: 'Nobody signed in in time; connect again to get a new sign-in link.',
  login_output_invalid: 'The provider\'s sign-in answer could not be read.',
  login_origin_required: 'Sign-in page address: name the sign-in page\'s address you trust for this server.',
  sso_not_supported: 'This management server offers no sign-in in the browser; connect with a setup key instead.',
  client_unsupported: 'This client program is too old for this package; update it on this page (Client programs, below).',
  machine_approval_required: 'The tailnet administrator must approve this NAS.',
  machine_approval_wait_timeout: 'The tailnet administrator did not approve this NAS in time.',
  feature_approval_required: 'The tailnet must turn on what publishing needs first (HTTPS certificates, Serve or Funnel).',
  serve_prerequisite_missing: 'The tailnet does not allow publishing services yet (HTTPS certificates or Serve must be enabled).',
  tailscale_start_failed: 'Tailscale did not start.',
  tailscale_stop_failed: 'Tailscale did not stop cleanly.',
  netbird_start_failed: 'NetBird did not start.',
  netbird_stop_failed: 'NetBird did not stop cleanly.',
  tailscale_stopped: 'tailscaled stopped; it starts again by itself.',
  netbird_stopped: 'The NetBird daemon stopped; it starts again by itself.',
  setup_key_rejected: 'Setup key: the management server refused it; copy it again from the NetBird dashboard (Setup Keys).',
  management_confirmation_required: 'Tick the confirmation that the management server\'s policies decide which ports are reachable.',
  network_connect_timeout: 'The network did not come up in time.',
  daemon_start_timeout: 'The client program did not start in time.',
  daemon_identity_conflict: 'Another program already uses this provider\'s files.',
  proxy_bind_failed: 'The local proxy could not start.',
  provider_status_invalid: 'The provider\'s status could not be read.',
  provider_unavailable: 'Corvane\'s connection service did not answer; this page tries again by itself.',
  local_check_failed: 'The local check failed.',
  control_unreachable: 'The client program does not answer.',
  cancelled: 'It was cancelled before it finished.',
  // Cloudflare
  invalid_cloudflare_token: 'Tunnel token: that is not a valid Cloudflare tunnel token; copy it again from the Cloudflare dashboard.',
  cloudflare_invalid_hostname: 'Public name: it must be a domain name such as nas.example.com.',
  cloudflare_invalid_subdomain: 'Name under your domain: it must be one label such as nas.',
  cloudflare_invalid_request: 'Choose a temporary address, your own domain or a tunnel token.',
  cloudflare_quick_address_unavailable: 'Cloudflare did not give a temporary address.',
  cloudflare_no_saved_domain: 'Name under your domain: no domain is set up yet, so give a name to create.',
  cloudflare_name_taken: 'Name under your domain: that name is already used in your domain.',
  cloudflare_login_interrupted: 'The Cloudflare sign-in was interrupted.',
  cloudflare_login_timeout: 'Nobody signed in to Cloudflare in time.',
  cloudflare_login_failed: 'The Cloudflare sign-in failed.',
  cloudflare_create_failed: 'The tunnel could not be created.',
  cloudflare_route_failed: 'The name could not be routed to the tunnel.',
  cloudflare_api_failed: 'Cloudflare\'s service refused the request.',
  cloudflare_permission_denied: 'The Cloudflare account does not allow this.',
  cloudflare_dns_pending: 'The name is not yet visible in DNS.',
  cloudflare_tunnel_pending: 'The tunnel is not ready yet.',
  cloudflare_unreachable: 'Cloudflare could not be reached.',
  cloudflare_tls_failed: 'The secure connection to the address failed.',
  cloudflare_origin_unreachable: 'Cloudflare cannot reach DSM on this NAS.',
  cloudflare_not_dsm: 'The address answers, but not with this DSM.',
  cloudflare_stopped: 'cloudflared stopped.',
  dns_unavailable: 'This NAS\'s DNS is not answering yet, so the provider\'s addresses could not be looked up.',
  rate_limited: 'Cloudflare gives out no more temporary addresses for the moment; it is tried again later.',
  udp_blocked: 'Cloudflare is reached over TCP, because UDP (port 7844) seems blocked on the way.',
  token_rejected: 'Tunnel token: Cloudflare refused it; copy it again from the Cloudflare dashboard.',
  cloudflare_start_failed: 'cloudflared did not start.',
  cloudflare_save_failed: 'The tunnel settings could not be saved.',
  cloudflare_failed: 'The tunnel failed.',
  // Checks
  check_timeout: 'The check did not answer in time.',
  not_connected: 'The connection is not running.',
  check_failed: 'The check failed.',
  external_unverified: 'Reachable from this NAS; not proven from outside.',
  // IPv6
  no_global_address: 'This NAS has no public (global) IPv6 address: check that your router hands out IPv6 and that DSM\'s network settings take it.',
  addresses_unavailable: 'This NAS\'s IPv6 addresses could not be read.',
  ports_unavailable: 'The services to publish could not be read.',
  no_ports: 'No service is enabled to publish: enable one under Services.',
  invalid_ports: 'A chosen service cannot be published over IPv6 (its port must be its own, from 1 to 65535).',
  ports_required: 'Enable a service first: tick one of DSM\'s web ports in this form, or enable one under Services.',
  address_changed: 'This NAS\'s public IPv6 address changed since IPv6 was connected: the addresses shown are the new ones; links and DNS records with the old one no longer lead here.',
  ipv6_unavailable: 'IPv6 cannot be used on this NAS right now.',
  // The network test's findings
  network_test_unavailable: 'The network test could not be run or read; try again in a moment.',
  cgnat: 'This NAS is behind the provider\'s shared address (carrier-grade NAT): nothing reaches it directly from outside.',
  double_nat: 'This NAS is behind two routers one after the other: ports forwarded on one do not reach it.',
  no_ipv6_route: 'This NAS has no IPv6 route to the internet.',
  clock_skew: 'This NAS\'s clock is off: secure connections may be refused until it is set right.',
  https_unavailable: 'This NAS cannot open HTTPS connections (TCP port 443) to the internet.',
  // Ports
  port_conflict: 'Port: it is already used by DSM or another service.',
  port_confirmation_required: 'Confirm the exposure to enable this service.',
  port_detection_unavailable: 'DSM\'s ports could not be detected, so nothing is published until they are.',
  port_settings_unavailable: 'The service settings cannot be read or saved.',
  external_unavailable: 'DSM\'s external access settings could not be read.',
  // Client programs
  binary_busy: 'Another operation on this program is running; try again when it ends.',
  binary_no_previous: 'There is no previous version to roll back to.',
  binary_release_too_old: 'The previous version is too old for this package; it cannot be rolled back to.',
  disk_full: 'The disk is full: free some space on the volume and try again; the version before stays in use.',
  binary_failed: 'The operation failed; the program\'s state below says more.',
  github_rate_limited: 'GitHub\'s download limit was reached.',
  github_refused: 'GitHub refused the request.',
  // The page and its session
  session_required: 'Your DSM session has ended: sign in to DSM again and reopen Corvane.',
  admin_required: 'Only members of DSM\'s administrators group can use Corvane.',
  app_privilege_denied: 'DSM\'s application privileges do not allow this account to use Corvane.',
  auth_unavailable: 'DSM could not confirm your session; try again in a moment.',
  settings_unavailable: 'The package\'s settings cannot be read; reinstalling or repairing the package may help.',
  invalid_demo_token: 'Test code: that is not the test code; put trial-linkup back in the field.',
  request_timeout: 'The NAS took too long to answer.',
  request_canceled: 'The request was cancelled.',
  network: 'The NAS could not be reached.',
  aborted: 'The page stopped waiting for this answer.',
  bad_answer: 'The NAS gave an answer this page cannot read; reload the page.',
  internal: 'Corvane failed inside; try again, and restart the package in Package Center if it stays.',
  // Refusals of the page's own requests: a page from another version, or not opened from DSM.
  bad_request: 'The NAS refused what was entered; check the fields above.',
  cross_origin: 'Open Corvane from DSM\'s main menu: requests from other pages are refused.',
  origin_required: 'Open Corvane from DSM\'s main menu: requests from other pages are refused.',
  json_required: 'This page is out of date; reload it.',
  method_not_allowed: 'This page is out of date; reload it.',
  unknown_method: 'This page is out of date; reload it.',
  request_too_large: 'What was entered is too long.',
};

// The texts of "bad_request" refusals the page can name a field for; the token's field is the
// provider's own.
const TOKEN_FIELDS = {netbird: 'The setup key', cloudflare: 'The tunnel token'};
const BAD_REQUESTS = {
  'token too long': (provider) => `${TOKEN_FIELDS[provider] ?? 'The key'} is too long: copy it again.`,
  'provider unavailable': (provider) => (provider === 'netbird'
    ? 'Management server address: give an https address such as https://netbird.example.com, and sign-in page addresses the same way.'
    : null),
  'invalid Headscale login server': () => 'Headscale server address: give an https address such as https://headscale.example.com.',
  'invalid trusted login origin': () => 'Sign-in page address: give an https address such as https://login.example.com.',
  'funnel supports ports 443, 8443 and 10000': () => 'Port in the tailnet: Funnel publishes on ports 443, 8443 and 10000 only.',
  'choose one to sixteen port mappings': () => 'Choose one to sixteen services to publish.',
  'invalid or duplicate port mapping': () => 'Port in the tailnet: each service needs a port of its own, from 1 to 65535.',
  'invalid port settings': () => 'Check the service: a name, and a port from 1 to 65535 that no other service uses.',
  'invalid services': () => 'Choose at most sixteen services.',
  'unknown provider': () => 'This page is out of date; reload it.',
};

// Whether the page has words for `code`.
export function hasWords(code) {
  return Object.hasOwn(CODES, code) || Object.hasOwn(LIMITATIONS, code) || Object.hasOwn(IPV6_REASONS, code);
}

// What a code means in words. The page's own failures and unknown codes carry their story in the
// message; a known code says everything itself (the message would repeat it, or be a code).
export function codeWords(code, message) {
  if ((code === 'network' || code === 'bad_answer') && message) return capital(message);
  const words = CODES[code] ?? LIMITATIONS[code] ?? IPV6_REASONS[code];
  if (words) return words;
  return message ? capital(message) : 'Something went wrong; try again.';
}

function capital(text) {
  const t = String(text);
  return t.charAt(0).toUpperCase() + t.slice(1) + (/[.!?]$/.test(t) ? '' : '.');
}

// An error of a method call in words; `provider` names the form it came from, so a refusal can
// name that form's field.
export function errorWords(error, provider) {
  if (!error || typeof error.code !== 'string') return 'Something went wrong; try again.';
  if (error.code === 'bad_request') {
    const message = String(error.message ?? '');
    if (message.startsWith('invalid params')) return CODES.json_required;
    const named = BAD_REQUESTS[message]?.(provider);
    if (named) return named;
    return CODES.bad_request;
  }
  return codeWords(error.code, error.message);
}

export const LIMITATIONS = {
  ipv6_endpoints_truncated: 'This NAS has so many public addresses that only the first addresses are listed.',
  cloudflare_remote_config_possible:
    'This tunnel is managed in the Cloudflare dashboard: whoever controls that account can change where it leads.',
  netbird_management_policy:
    'Which of this NAS\'s ports peers can reach is decided by the NetBird management server\'s access policies, not here.',
};

export const MAPPING_STATES = {
  'applied': 'Each connected provider publishes the services shown for it under Published on.',
  'debouncing': 'Applying the latest change…',
  'pending-provider': 'Not published yet: Tailscale and IPv6 publish the services chosen in their form once connected.',
  'needs-attention': 'DSM\'s ports could not be detected; publishing is suspended until they are.',
  'cleanup-required': 'An earlier publication could not be withdrawn; reconnect the provider to clean up.',
};

export const IPV6_REASONS = {
  'external_unverified': 'Whether the services are reachable from outside depends on your router\'s firewall: use Check now on the IPv6 card once connected.',
  ...Object.fromEntries(['no_global_address', 'addresses_unavailable', 'ports_unavailable', 'no_ports',
    'invalid_ports', 'cancelled'].map((c) => [c, CODES[c]])),
};

export const PHASES = {
  idle: ['Idle', null],
  queued: ['Queued', 5],
  checking: ['Checking for a new version', 15],
  downloading: ['Downloading', 45],
  verifying: ['Verifying the signature and checksum', 80],
  ready: ['Ready', 100],
  failed: ['Failed', null],
};

// The binary service's own failures that need more than their text.
export const BINARY_ERRORS = {
  'release older than supported': 'The newest release is older than this package supports; it was not installed.',
  'download stalled': 'The download stopped coming; check this NAS\'s internet connection and try again.',
  'download unavailable': 'The download could not be reached; check this NAS\'s internet connection and try again.',
};

// Phases that any provider's connection can be in, with the time they end when known.
export function connectionPhaseWords(phase, until) {
  if (phase === 'forgetting') return 'Forgetting: logging this NAS out and removing what was saved…';
  if (phase === 'restart-wait') {
    return until ? `The client program stopped; it is started again at ${until}.`
      : 'The client program stopped; it is started again shortly.';
  }
  return null;
}

// What Forget removes here and what may stay in the provider's own console, per provider.
export const FORGET_WORDS = {
  tailscale: 'This NAS is logged out of its tailnet, then its Tailscale settings and node state are removed from this NAS. ' +
    'If the tailnet cannot be reached, the NAS stays listed there: remove it in the Tailscale admin console.',
  netbird: 'This NAS is removed as a peer from its NetBird network, then its NetBird settings and identity are removed from this NAS. ' +
    'If the management server cannot be reached, the peer stays listed there: remove it in the NetBird dashboard.',
  cloudflare: 'The tunnel token, the own-domain credentials and the settings are removed from this NAS. ' +
    'A named tunnel and its DNS record stay in the Cloudflare dashboard: delete them there.',
  ipv6: 'The services IPv6 remembered are removed from this NAS. Nothing is kept anywhere else.',
};

// The outcome of a Forget in plain words: what went, and where the NAS stays listed.
export function forgotWords(forgot) {
  const lines = [];
  if (forgot.removed?.length) lines.push(`Forgotten: ${forgot.removed.join('; ')}.`);
  else lines.push('Nothing was saved here.');
  if (forgot.listedElsewhere?.length) {
    lines.push(`Still listed at ${forgot.listedElsewhere.join('; ')}. Remove this NAS there in the provider's own console.`);
  }
  return lines;
}

// NetBird's steps on the way to connected, in words; the others are told by the state itself.
export const NETBIRD_PHASES = {
  'connecting': 'Starting NetBird…',
  'obtaining-login-url': 'Asking for a sign-in link…',
  'degraded': 'Connected, but the network is not fully up yet.',
};

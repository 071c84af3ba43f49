// Recipient texts as users type and paste them, and what reaches send_mail:
// the bare addresses of To, or the bad ones the form names instead.
// Shared by the reader's unit test and the compose form's page test.

export interface RecipientCase {
  name: string;
  text: string;
  to?: string[];
  bad?: string[];
}

export const RECIPIENT_CASES: RecipientCase[] = [
  { name: 'display name with blanks', text: 'Alice Example <a@example.org>', to: ['a@example.org'] },
  { name: 'bare address', text: 'a@example.org', to: ['a@example.org'] },
  { name: 'angle address alone', text: '<a@example.org>', to: ['a@example.org'] },
  { name: 'quoted name with a comma', text: '"Li, Wei" <li.wei@example.cn>, bob@example.com', to: ['li.wei@example.cn', 'bob@example.com'] },
  { name: 'unquoted name with a comma, as stored recipients read', text: 'Li, Wei <li.wei@example.cn>, b@example.com', to: ['li.wei@example.cn', 'b@example.com'] },
  { name: 'Chinese names and a full-width semicolon', text: '王芳 <wang.fang@example.com>；李雷 <li.lei@example.com>', to: ['wang.fang@example.com', 'li.lei@example.com'] },
  { name: 'full-width separators, blanks and a word without @', text: 'a@example.org；b@example.org   张三', to: ['a@example.org', 'b@example.org'] },
  { name: 'white space between bare addresses', text: 'a@example.org b@example.org,c@example.org\nd@example.org', to: ['a@example.org', 'b@example.org', 'c@example.org', 'd@example.org'] },
  { name: 'encoded word name (base64)', text: '=?UTF-8?B?546L6Iqz?= <wang@example.com>', to: ['wang@example.com'] },
  { name: 'encoded word name (Q) with a comma', text: '=?ISO-8859-1?Q?Pirard=2C_Andr=E9?= <pirard@example.be>', to: ['pirard@example.be'] },
  { name: 'group syntax', text: 'Team: a@example.org, Bob <b@example.org>;, c@example.org', to: ['a@example.org', 'b@example.org', 'c@example.org'] },
  { name: 'empty group', text: 'undisclosed-recipients:;', to: [] },
  { name: 'quoted local part', text: '"john doe"@example.org', to: ['"john doe"@example.org'] },
  { name: 'comment after the address', text: 'a@example.org (Alice)', to: ['a@example.org'] },
  { name: 'name that is an address', text: '"alice@old.example" <alice@new.example>', to: ['alice@new.example'] },
  { name: 'the address as its own name', text: 'alice@example.org <alice@example.org>', to: ['alice@example.org'] },
  { name: 'repeat in another case', text: 'A@Example.org, a@example.org', to: ['A@Example.org'] },
  { name: 'internationalised address', text: '用户@例子.中国', to: ['用户@例子.中国'] },
  { name: 'address literal', text: 'postmaster@[127.0.0.1]', to: ['postmaster@[127.0.0.1]'] },
  { name: 'angle address without a domain', text: 'Bob <bob@>', bad: ['Bob <bob@>'] },
  { name: 'angle address without @', text: 'Alice <alice>', bad: ['Alice <alice>'] },
  { name: 'two @', text: 'a@@example.org', bad: ['a@@example.org'] },
  { name: 'doubled dot', text: 'bob@example..com, ok@example.com', bad: ['bob@example..com'] },
  { name: 'label with a hyphen at its edge', text: 'x@-bad-.example', bad: ['x@-bad-.example'] },
  { name: 'words that are no address', text: 'not an address', bad: ['not an address'] },
  { name: 'a user name without a domain beside an address', text: 'user01, b@example.org', bad: ['user01'] },
];
